#include "internal/testkit/fake_docker.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/base/exec.h"
#include "internal/base/strings.h"
#include "internal/testkit/testkit.h"

namespace stavelin::testkit {
namespace {

struct Docker {
  FakeBin fakes;
  Docker() {
    fakes.Install("docker");
    fakes.SetTable("docker", {{"rules", nlohmann::json::array()}, {"stateful", true}});
    fakes.UsePath();
  }
  base::Outcome operator()(std::vector<std::string> args) {
    args.insert(args.begin(), "docker");
    return base::Run(base::Command{.argv = std::move(args)});
  }
};

TEST(FakeDockerTest, ContainerLifecycleAnswersAsTheEngine) {
  Docker docker;
  ASSERT_EQ(docker({"network", "create", "app-net-web"}).exit.code, 0);
  auto again = docker({"network", "create", "app-net-web"});
  EXPECT_EQ(again.exit.code, 1);
  EXPECT_EQ(again.err,
            "Error response from daemon: network with name app-net-web already exists\n");

  auto ran = docker({"run", "-d", "--name", "app-web", "--network", "app-net-web", "--label",
                     "stavelin.app=web", "-p", "127.0.0.1::8080", "--memory", "512m", "web:1"});
  ASSERT_EQ(ran.exit.code, 0) << ran.err;
  EXPECT_EQ(ran.out.size(), 65u);  // a 64-digit id and a newline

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
  EXPECT_EQ(fmt.out, "running true web 172.18.0.2 536870912\n") << fmt.err;
  auto missing = docker({"inspect", "nothing"});
  EXPECT_EQ(missing.exit.code, 1);
  EXPECT_EQ(missing.out, "[]\n");
  EXPECT_EQ(missing.err, "Error: No such object: nothing\n");

  auto connect = docker({"network", "connect", "app-net-web", "app-web"});
  EXPECT_EQ(connect.err,
            "Error response from daemon: endpoint with name app-web already exists in network "
            "app-net-web\n");

  EXPECT_EQ(docker({"rename", "app-web", "app-web-old"}).exit.code, 0);
  EXPECT_EQ(docker({"rename", "app-web", "x"}).err,
            "Error response from daemon: No such container: app-web\nError: failed to rename "
            "container named app-web\n");
  auto busy = docker({"rm", "app-web-old"});
  EXPECT_EQ(busy.exit.code, 1);
  EXPECT_NE(busy.err.find("You cannot remove a running container "), std::string::npos);
  EXPECT_EQ(docker({"stop", "-t", "5", "app-web-old"}).out, "app-web-old\n");
  EXPECT_EQ(docker({"ps", "-a", "--filter", "label=stavelin.app=web", "--format",
                    "{{.Names}} {{.State}}"})
                .out,
            "app-web-old exited\n");
  EXPECT_EQ(docker({"ps", "--format", "{{.Names}}"}).out, "");
  // --force takes a running container and ignores a missing one.
  ASSERT_EQ(docker({"start", "app-web-old"}).exit.code, 0);
  auto removed = docker({"rm", "-f", "app-web-old", "gone"});
  EXPECT_EQ(removed.exit.code, 0);
  EXPECT_EQ(removed.out, "app-web-old\n");
  EXPECT_EQ(removed.err, "Error response from daemon: No such container: gone\n");
  EXPECT_EQ(docker({"ps", "-aq"}).out, "");
}

// What the real client (28.x) printed against the Debian engine (20.10), where our code reads it.
TEST(FakeDockerTest, AnswersAsTheRealClientWhereTheEngineSurprised) {
  Docker docker;
  // A run whose network is missing leaves the container created under its name.
  auto orphan = docker({"run", "-d", "--name", "app-web-new", "--network", "app-net-web", "api:1"});
  EXPECT_EQ(orphan.exit.code, 125);
  EXPECT_EQ(orphan.out.size(), 65u);
  EXPECT_EQ(orphan.err,
            "docker: Error response from daemon: network app-net-web not found\n\n"
            "Run 'docker run --help' for more information\n");
  EXPECT_EQ(docker({"ps", "-a", "--format", "{{.Names}} {{.State}} {{.Status}}"}).out,
            "app-web-new created Created\n");
  EXPECT_EQ(docker({"inspect", "-f", "{{.State.ExitCode}} {{.State.Error}}", "app-web-new"}).out,
            "128 network app-net-web not found\n");
  EXPECT_EQ(docker({"port", "app-web-new", "8080"}).err,
            "Error: No public port '8080' published for app-web-new\n");
  ASSERT_EQ(docker({"rm", "-f", "app-web-new"}).exit.code, 0);

  // Images newest first; an image the engine lacks, with --force, is only a warning.
  ASSERT_EQ(docker({"run", "-d", "--name", "a1", "web:old"}).exit.code, 0);
  ASSERT_EQ(docker({"run", "-d", "--name", "a2", "web:new"}).exit.code, 0);
  EXPECT_EQ(docker({"images", "web", "--format", "{{.Tag}}"}).out, "new\nold\n");
  auto rmi = docker({"rmi", "-f", "web:gone"});
  EXPECT_EQ(rmi.exit.code, 0);
  EXPECT_EQ(rmi.err, "Error response from daemon: No such image: web:gone\n");
  EXPECT_EQ(docker({"rmi", "web:gone"}).exit.code, 1);
  auto image = docker({"image", "inspect", "web:gone"});
  EXPECT_EQ(image.exit.code, 1);
  EXPECT_EQ(image.out, "[]\n");
  EXPECT_EQ(image.err,
            "Error response from daemon: no such image: web:gone: No such image: web:gone\n");
  // A template over nothing found still prints its line.
  auto none = docker({"inspect", "-f", "{{.State.Running}}", "stavelin-traefik"});
  EXPECT_EQ(none.exit.code, 1);
  EXPECT_EQ(none.out, "\n");
  EXPECT_EQ(none.err, "Error: No such object: stavelin-traefik\n");
  // Networks in name order.
  ASSERT_EQ(docker({"network", "create", "app-net-web"}).exit.code, 0);
  EXPECT_EQ(docker({"network", "ls", "--format", "{{.Name}}"}).out,
            "app-net-web\nbridge\nhost\nnone\n");
}

// Two creates of a missing network at the same moment can both make one, as on an engine that
// checks the name apart from making the network; a name that two networks carry then finds
// neither, in the engine's words, while each ID still finds its own.
TEST(FakeDockerTest, RacingCreatesLeaveTwoNetworksOfOneName) {
  Docker docker;
  nlohmann::json table = docker.fakes.Table("docker");
  table["racing_network_creates"] = 2;
  docker.fakes.SetTable("docker", table);
  base::Outcome first;
  std::thread other([&] { first = docker({"network", "create", "shared"}); });
  auto second = docker({"network", "create", "shared"});
  other.join();
  ASSERT_EQ(first.exit.code, 0) << first.err;
  ASSERT_EQ(second.exit.code, 0) << second.err;
  auto ids =
      docker({"network", "ls", "--no-trunc", "--filter", "name=^shared$", "--format", "{{.ID}}"});
  std::vector<std::string> both = base::Fields(ids.out);
  ASSERT_EQ(both.size(), 2u) << ids.out;
  EXPECT_EQ(both[0].size(), 64u);

  auto look = docker({"network", "inspect", "shared"});
  EXPECT_EQ(look.exit.code, 1);
  EXPECT_EQ(look.err,
            "Error response from daemon: 2 matches found based on name: network shared is "
            "ambiguous\n");
  auto again = docker({"network", "create", "shared"});
  EXPECT_EQ(again.err, "Error response from daemon: network with name shared already exists\n");
  auto run = docker({"run", "-d", "--name", "a", "--network", "shared", "img"});
  EXPECT_EQ(run.exit.code, 125);
  EXPECT_TRUE(
      run.err.starts_with("docker: Error response from daemon: network shared is "
                          "ambiguous (2 matches found on name)\n"))
      << run.err;
  EXPECT_EQ(docker({"network", "rm", "shared"}).err,
            "Error response from daemon: network shared is ambiguous (2 matches found based on "
            "name)\nexit status 1\n");

  // By its ID each is found, used and removed alone; the name then finds the other one.
  ASSERT_EQ(docker({"run", "-d", "--name", "a", "--network", both[0], "img"}).exit.code, 0);
  EXPECT_EQ(docker({"network", "inspect", "-f", "{{json .Containers}}", both[1]}).out, "{}\n");
  EXPECT_NE(docker({"network", "inspect", "-f", "{{json .Containers}}", both[0]}).out, "{}\n");
  EXPECT_EQ(docker({"network", "rm", both[0]}).exit.code, 1);
  ASSERT_EQ(docker({"network", "rm", both[1]}).exit.code, 0);
  EXPECT_EQ(docker({"network", "inspect", "-f", "{{.Id}}", "shared"}).out, both[0] + "\n");
  // The race is over: a later create of the name is refused as usual.
  EXPECT_EQ(docker({"network", "create", "shared"}).exit.code, 1);
}

TEST(FakeDockerTest, RulesWinAndUnmodelledCommandsFailLoudly) {
  Docker docker;
  docker.fakes.Answer("docker", "^run ", 125, "",
                      "docker: Error response from daemon: pull access denied.\n", 1);
  EXPECT_EQ(docker({"run", "-d", "--name", "a", "img"}).exit.code, 125);
  EXPECT_EQ(docker({"run", "-d", "--name", "a", "img"}).exit.code, 0);
  auto exec = docker({"exec", "a", "true"});
  EXPECT_EQ(exec.exit.code, 1);
  EXPECT_NE(exec.err.find("not modelled"), std::string::npos);
  auto tmpl = docker({"inspect", "-f", "{{range .Mounts}}{{.Source}}{{end}}", "a"});
  EXPECT_EQ(tmpl.exit.code, 1);
  EXPECT_NE(tmpl.err.find("not modelled"), std::string::npos);
}

}  // namespace
}  // namespace stavelin::testkit
