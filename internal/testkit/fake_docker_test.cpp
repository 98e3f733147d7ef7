/*
 * Exercises the stateful docker fake end to end by starting real `docker` processes and comparing
 * each exit status, stdout and stderr with the engine's own texts. Each test makes its own Docker
 * helper, so it starts from an empty engine table. Within a test the table persists between calls,
 * so later steps depend on the names, ports, networks and volumes left by earlier ones, and
 * reordering steps changes the expected output. The last test checks that table rules are tried
 * before the model and that unmodelled commands and templates fail.
 */
#include "internal/testkit/fake_docker.h"

#include <gtest/gtest.h>

#include "internal/base/exec.h"
#include "internal/testkit/testkit.h"

namespace stavelin::testkit {
namespace {

// Docker owns the FakeBin, so the installed fake and its state files last exactly as long as the
// helper.
struct Docker {
  FakeBin fakes;
  Docker() {
    fakes.Install("docker");
    // An empty rules array with "stateful" set sends every call to the docker model; a test adds
    // rules later through fakes.Answer.
    fakes.SetTable("docker", {{"rules", nlohmann::json::array()}, {"stateful", true}});
    fakes.UsePath();
  }
  // Prepends "docker" so each call reads like a command line; args is taken by value because it is
  // changed here.
  base::Outcome operator()(std::vector<std::string> args) {
    args.insert(args.begin(), "docker");
    return base::Run(base::Command{.argv = std::move(args)});
  }
};

TEST(FakeDockerTest, ContainerLifecycleAnswersAsTheEngine) {
  Docker docker;
  ASSERT_EQ(docker({"network", "create", "app-net-web"}).exit.code, 0);
  auto again = docker({"network", "create", "app-net-web"});
  // A second create of the same name is refused with status 1 and the daemon's wording.
  EXPECT_EQ(again.exit.code, 1);
  EXPECT_EQ(again.err,
            "Error response from daemon: network with name app-net-web already exists\n");

  auto ran = docker({"run", "-d", "--name", "app-web", "--network", "app-net-web", "--label",
                     "stavelin.app=web", "-p", "127.0.0.1::8080", "--memory", "512m", "web:1"});
  ASSERT_EQ(ran.exit.code, 0) << ran.err;
  EXPECT_EQ(ran.out.size(), 65u);  // a 64-digit id and a newline

  // A name already in use makes run fail with 125, and the message shows the name with its leading
  // slash.
  auto clash = docker({"run", "-d", "--name", "app-web", "web:2"});
  EXPECT_EQ(clash.exit.code, 125);
  EXPECT_NE(clash.err.find("Conflict. The container name \"/app-web\" is already in use"),
            std::string::npos);
  EXPECT_EQ(docker({"run", "-d", "--bogus", "web:2"}).err,
            "unknown flag: --bogus\n\nUsage:  docker run [OPTIONS] IMAGE [COMMAND] [ARG...]\n\n"
            "Run 'docker run --help' for more information\n");

  EXPECT_EQ(docker({"port", "app-web", "8080/tcp"}).out, "127.0.0.1:32768\n");
  EXPECT_EQ(docker({"port", "app-web", "9000"}).err,
            "Error: No public port '9000' published for app-web\n");
  auto fmt = docker(
      {"inspect", "-f",
       "{{.State.Status}} {{.State.Running}} {{index .Config.Labels \"stavelin.app\"}} "
       "{{(index .NetworkSettings.Networks \"app-net-web\").IPAddress}} {{.HostConfig.Memory}}",
       "app-web"});
  // --memory 512m is stored in bytes: 512 × 1024 × 1024 = 536870912. The container is the first
  // endpoint on app-net-web and gets 172.18.0.2.
  EXPECT_EQ(fmt.out, "running true web 172.18.0.2 536870912\n") << fmt.err;
  auto missing = docker({"inspect", "nothing"});
  EXPECT_EQ(missing.exit.code, 1);
  // An untyped inspect of an unknown name still prints an empty JSON array on stdout.
  EXPECT_EQ(missing.out, "[]\n");
  EXPECT_EQ(missing.err, "Error: No such object: nothing\n");

  // The container joined app-net-web through its run, so connecting it again is an endpoint clash.
  auto connect = docker({"network", "connect", "app-net-web", "app-web"});
  EXPECT_EQ(connect.err,
            "Error response from daemon: endpoint with name app-web already exists in network "
            "app-net-web\n");

  EXPECT_EQ(docker({"rename", "app-web", "app-web-old"}).exit.code, 0);
  // After the rename the old name is gone, and both the daemon's error and the client's own
  // failure line appear.
  EXPECT_EQ(docker({"rename", "app-web", "x"}).err,
            "Error response from daemon: No such container: app-web\nError: failed to rename "
            "container named app-web\n");
  auto busy = docker({"rm", "app-web-old"});
  EXPECT_EQ(busy.exit.code, 1);
  EXPECT_NE(busy.err.find("You cannot remove a running container "), std::string::npos);
  // stop echoes the name exactly as given.
  EXPECT_EQ(docker({"stop", "-t", "5", "app-web-old"}).out, "app-web-old\n");
  // The label filter still finds the renamed container, now exited; "exited" is ps's State column.
  EXPECT_EQ(docker({"ps", "-a", "--filter", "label=stavelin.app=web", "--format",
                    "{{.Names}} {{.State}}"})
                .out,
            "app-web-old exited\n");
  // Without -a, ps lists only running containers, so nothing is printed.
  EXPECT_EQ(docker({"ps", "--format", "{{.Names}}"}).out, "");
  // --force takes a running container and ignores a missing one.
  ASSERT_EQ(docker({"start", "app-web-old"}).exit.code, 0);
  auto removed = docker({"rm", "-f", "app-web-old", "gone"});
  EXPECT_EQ(removed.exit.code, 0);
  EXPECT_EQ(removed.out, "app-web-old\n");
  // The missing name still reports its error on stderr, yet with -f the status stays 0.
  EXPECT_EQ(removed.err, "Error response from daemon: No such container: gone\n");
  // -aq combines -a and -q; empty output means no container is left in the table.
  EXPECT_EQ(docker({"ps", "-aq"}).out, "");
}

// What the real client (28.x) printed against the Debian engine (20.10), where our code reads it.
TEST(FakeDockerTest, AnswersAsTheRealClientWhereTheEngineSurprised) {
  Docker docker;
  // A run whose network is missing leaves the container created under its name.
  auto orphan = docker({"run", "-d", "--name", "app-web-new", "--network", "app-net-web", "api:1"});
  EXPECT_EQ(orphan.exit.code, 125);
  // The failed run still prints the new 64-digit id and newline before exiting with 125.
  EXPECT_EQ(orphan.out.size(), 65u);
  EXPECT_EQ(orphan.err,
            "docker: Error response from daemon: network app-net-web not found\n\n"
            "Run 'docker run --help' for more information\n");
  EXPECT_EQ(docker({"ps", "-a", "--format", "{{.Names}} {{.State}} {{.Status}}"}).out,
            "app-web-new created Created\n");
  // The start failure is kept on the created container as exit code 128 and the network error
  // text.
  EXPECT_EQ(docker({"inspect", "-f", "{{.State.ExitCode}} {{.State.Error}}", "app-web-new"}).out,
            "128 network app-net-web not found\n");
  EXPECT_EQ(docker({"port", "app-web-new", "8080"}).err,
            "Error: No public port '8080' published for app-web-new\n");
  // Removed so that the later ps and inspect lines see only a1, a2 and a3.
  ASSERT_EQ(docker({"rm", "-f", "app-web-new"}).exit.code, 0);

  // Images newest first; an image the engine lacks, with --force, is only a warning.
  ASSERT_EQ(docker({"run", "-d", "--name", "a1", "web:old"}).exit.code, 0);
  ASSERT_EQ(docker({"run", "-d", "--name", "a2", "web:new"}).exit.code, 0);
  // a2's image web:new was recorded after web:old, so it lists first; {{.Tag}} prints only the
  // part after the colon.
  EXPECT_EQ(docker({"images", "web", "--format", "{{.Tag}}"}).out, "new\nold\n");
  auto rmi = docker({"rmi", "-f", "web:gone"});
  EXPECT_EQ(rmi.exit.code, 0);
  EXPECT_EQ(rmi.err, "Error response from daemon: No such image: web:gone\n");
  // Without -f the same missing image is an error with status 1.
  EXPECT_EQ(docker({"rmi", "web:gone"}).exit.code, 1);
  auto image = docker({"image", "inspect", "web:gone"});
  EXPECT_EQ(image.exit.code, 1);
  EXPECT_EQ(image.out, "[]\n");
  EXPECT_EQ(image.err,
            "Error response from daemon: no such image: web:gone: No such image: web:gone\n");
  // A template over nothing found still prints its line.
  auto none = docker({"inspect", "-f", "{{.State.Running}}", "stavelin-traefik"});
  EXPECT_EQ(none.exit.code, 1);
  // The template runs once over nothing, giving a lone newline, while status 1 reports the
  // absence.
  EXPECT_EQ(none.out, "\n");
  EXPECT_EQ(none.err, "Error: No such object: stavelin-traefik\n");
  // Several names at once: the found ones in the order asked, then one line per missing name,
  // and exit status 1; with a type the engine words the absence itself.
  ASSERT_EQ(docker({"run", "-d", "--name", "a3", "web:new"}).exit.code, 0);
  ASSERT_EQ(docker({"stop", "a3"}).exit.code, 0);
  auto several = docker({"inspect", "--type", "container", "-f", "{{.Name}}\t{{.State.Status}}",
                         "a3", "app-gone", "a1", "app-lost"});
  EXPECT_EQ(several.exit.code, 1);
  // a3 was stopped and a1 still runs, so the two lines differ. Found names keep the asked order,
  // and the missing ones go to stderr instead.
  EXPECT_EQ(several.out, "/a3\texited\n/a1\trunning\n");
  EXPECT_EQ(several.err,
            "Error response from daemon: No such container: app-gone\n"
            "Error response from daemon: No such container: app-lost\n");
  EXPECT_EQ(docker({"container", "inspect", "app-gone"}).err,
            "Error response from daemon: No such container: app-gone\n");
  auto untyped = docker({"inspect", "-f", "{{.Name}}", "a1", "app-gone"});
  EXPECT_EQ(untyped.out, "/a1\n");
  // Untyped, the absence is the client's "No such object" text, not the daemon's container text.
  EXPECT_EQ(untyped.err, "Error: No such object: app-gone\n");
  // Networks in name order.
  ASSERT_EQ(docker({"network", "create", "app-net-web"}).exit.code, 0);
  // The earlier failed run never made app-net-web, so this create succeeds. bridge, host and none
  // are always present, and all four are listed sorted by name.
  EXPECT_EQ(docker({"network", "ls", "--format", "{{.Name}}"}).out,
            "app-net-web\nbridge\nhost\nnone\n");
}

// One name may stand for a container, an image, a network and a volume at once, as on a real
// engine: a look of one type never finds an object of another, and an untyped look takes the
// first kind in the engine's order (containers, images, networks, volumes).
TEST(FakeDockerTest, InspectionsFindOnlyTheirOwnType) {
  Docker docker;
  ASSERT_EQ(docker({"network", "create", "shop"}).exit.code, 0);
  ASSERT_EQ(docker({"volume", "create", "shop"}).exit.code, 0);
  // The run records the image shop:latest, and rm -f leaves the image behind, so "shop" is
  // afterwards a network, a volume and an image but not a container.
  ASSERT_EQ(docker({"run", "-d", "--name", "maker", "shop:latest"}).exit.code, 0);
  ASSERT_EQ(docker({"rm", "-f", "maker"}).exit.code, 0);

  // Every case runs against the same table, so the cases see one another's effects; only the last
  // one, volume rm -f of a missing name, is answered as if it had removed something.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } cases[] = {
      {{"container", "inspect", "-f", "{{.Name}}", "shop"},
       1,
       "\n",
       "Error response from daemon: No such container: shop\n"},
      {{"inspect", "--type", "container", "-f", "{{.Name}}", "shop"},
       1,
       "\n",
       "Error response from daemon: No such container: shop\n"},
      {{"network", "inspect", "-f", "{{.Name}} {{.Driver}}", "shop"}, 0, "shop bridge\n", ""},
      {{"inspect", "--type", "network", "-f", "{{.Driver}}", "shop"}, 0, "bridge\n", ""},
      {{"volume", "inspect", "-f", "{{.Name}} {{.Driver}}", "shop"}, 0, "shop local\n", ""},
      {{"inspect", "--type=volume", "-f", "{{.Mountpoint}}", "shop"},
       0,
       "/var/lib/docker/volumes/shop/_data\n",
       ""},
      {{"image", "inspect", "-f", "{{json .RepoTags}}", "shop"}, 0, "[\"shop:latest\"]\n", ""},
      // Untyped, the image comes first.
      {{"inspect", "-f", "{{json .RepoTags}}", "shop"}, 0, "[\"shop:latest\"]\n", ""},
      {{"volume", "inspect", "nothing"},
       1,
       "[]\n",
       "Error response from daemon: get nothing: no such volume\n"},
      {{"network", "inspect", "nothing"},
       1,
       "[]\n",
       "Error response from daemon: network nothing not found\n"},
      {{"inspect", "--type", "volume", "nothing"},
       1,
       "[]\n",
       "Error response from daemon: get nothing: no such volume\n"},
      // Only the untyped command takes --type.
      {{"container", "inspect", "--type", "container", "shop"},
       125,
       "",
       "unknown flag: --type\n\nUsage:  docker container inspect [OPTIONS] CONTAINER "
       "[CONTAINER...]\n\nRun 'docker container inspect --help' for more information\n"},
      {{"volume", "inspect", "--type", "volume", "shop"},
       125,
       "",
       "unknown flag: --type\n\nUsage:  docker volume inspect [OPTIONS] VOLUME "
       "[VOLUME...]\n\nRun 'docker volume inspect --help' for more information\n"},
      {{"inspect", "--type", "bogus", "shop"},
       1,
       "",
       "unknown type: \"bogus\": must be one of \"config\", \"container\", \"image\", "
       "\"network\", \"node\", \"plugin\", \"secret\", \"service\", \"task\", \"volume\"\n"},
      {{"image", "inspect", "nothing"},
       1,
       "[]\n",
       "Error response from daemon: no such image: nothing: No such image: nothing:latest\n"},
      {{"volume", "rm", "-f", "nothing"}, 0, "nothing\n", ""},
  };
  for (const auto& c : cases) {
    // Labels any failure inside the loop with the arguments of the case that produced it.
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto got = docker(c.args);
    EXPECT_EQ(got.exit.code, c.status);
    EXPECT_EQ(got.out, c.out);
    EXPECT_EQ(got.err, c.err);
  }

  // Once a container takes the name, the untyped look finds it first.
  ASSERT_EQ(docker({"run", "-d", "--name", "shop", "web:1"}).exit.code, 0);
  // A container now holds the name, and it wins over the image in an untyped look.
  EXPECT_EQ(docker({"inspect", "-f", "{{.Name}}", "shop"}).out, "/shop\n");
  EXPECT_EQ(docker({"container", "inspect", "-f", "{{.Name}}", "shop"}).out, "/shop\n");

  // A named volume in `docker run -v` is made when missing, and listed; a host path is not.
  ASSERT_EQ(
      docker({"run", "-d", "--name", "db", "-v", "db-data:/var/lib/db", "-v", "/srv/x:/x", "web:1"})
          .exit.code,
      0);
  // db-data was made by the run's -v; the host path /srv/x makes no volume. Names are listed
  // sorted.
  EXPECT_EQ(docker({"volume", "ls", "--format", "{{.Name}}"}).out, "db-data\nshop\n");
  EXPECT_EQ(docker({"volume", "ls", "-q"}).out, "db-data\nshop\n");
  auto busy = docker({"volume", "rm", "db-data"});
  EXPECT_EQ(busy.exit.code, 1);
  // db still mounts db-data, so the plain rm is refused until the container is removed.
  EXPECT_NE(busy.err.find("volume is in use"), std::string::npos) << busy.err;
  ASSERT_EQ(docker({"rm", "-f", "db"}).exit.code, 0);
  EXPECT_EQ(docker({"volume", "rm", "db-data"}).out, "db-data\n");
  EXPECT_EQ(docker({"volume", "ls", "-q"}).out, "shop\n");
}

TEST(FakeDockerTest, RulesWinAndUnmodelledCommandsFailLoudly) {
  Docker docker;
  // The rule matches an argument line that begins with "run " and answers 125 with a pull error;
  // the final argument limits it to one use.
  docker.fakes.Answer("docker", "^run ", 125, "",
                      "docker: Error response from daemon: pull access denied.\n", 1);
  EXPECT_EQ(docker({"run", "-d", "--name", "a", "img"}).exit.code, 125);
  // The rule is spent, so the same call now reaches the model. The refused first call created
  // nothing, so the name "a" is still free.
  EXPECT_EQ(docker({"run", "-d", "--name", "a", "img"}).exit.code, 0);
  auto exec = docker({"exec", "a", "true"});
  EXPECT_EQ(exec.exit.code, 1);
  EXPECT_NE(exec.err.find("not modelled"), std::string::npos);
  // A range action is outside the template forms, so inspect fails even though "a" exists.
  auto tmpl = docker({"inspect", "-f", "{{range .Mounts}}{{.Source}}{{end}}", "a"});
  EXPECT_EQ(tmpl.exit.code, 1);
  EXPECT_NE(tmpl.err.find("not modelled"), std::string::npos);
}

}  // namespace
}  // namespace stavelin::testkit
