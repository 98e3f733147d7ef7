#include "internal/broker/test_support.h"

namespace stavelin::broker {
namespace {

class RedisTest : public BrokerFixture {
 protected:
  // redisAt starts a Redis container of an app as an earlier provision left it on the node.
  void redisAt(const std::string& app, int host_port) {
    docker({"run", "-d", "--name", "stavelin-redis-" + app, "--label", "stavelin.service=redis",
            "-p", fmt::format("{}:6379", host_port), "redis:7-alpine"});
  }
  // The password of a redis://default:password@host:port/0 URL.
  static std::string passwordOf(const std::string& url) {
    const auto start = std::string("redis://default:").size();
    return url.substr(start, url.find('@') - start);
  }
};

TEST_F(RedisTest, ControlNode) {
  configure(state::Config{.ServicePortOffset = 100});  // plays no part without a data node
  auto env = broker().Provision("web", "redis");
  ASSERT_TRUE(env) << env.error().message;
  const std::string url = env->at("REDIS_URL");
  const std::string password = passwordOf(url);
  EXPECT_EQ(url, "redis://default:" + password + "@stavelin-redis-web:6379/0");
  EXPECT_EQ(password.size(), 48u);

  const json c = container("stavelin-redis-web");
  const std::string sha = c["Config"]["Labels"].value("stavelin.configsha", "");
  EXPECT_EQ(sha.size(), 16u);
  const auto runs = detachedRuns();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0], (Args{"run",
                           "-d",
                           "--name",
                           "stavelin-redis-web",
                           "--network",
                           "app-net-web",
                           "--restart",
                           "unless-stopped",
                           "--label",
                           "stavelin.managed=true",
                           "--label",
                           "stavelin.service=redis",
                           "--label",
                           "stavelin.app=web",
                           "--log-opt",
                           "max-size=10m",
                           "--log-opt",
                           "max-file=3",
                           "--user",
                           "redis",
                           "--label",
                           "stavelin.configsha=" + sha,
                           "-e",
                           "REDIS_PASSWORD",
                           "redis:7-alpine",
                           "sh",
                           "-c",
                           "umask 077 && printf 'requirepass %s\\n' \"$REDIS_PASSWORD\" > "
                           "/tmp/stavelin-redis.conf && unset "
                           "REDIS_PASSWORD && exec redis-server /tmp/stavelin-redis.conf"}));
  // The password reaches the container through docker's environment, never a command line.
  const auto env_list = c["Config"]["Env"].get<std::vector<std::string>>();
  EXPECT_NE(std::find(env_list.begin(), env_list.end(), "REDIS_PASSWORD=" + password),
            env_list.end());
  expectNotOnCommandLines(password);
  EXPECT_TRUE(c["NetworkSettings"]["Networks"].contains("app-net-web"));
  EXPECT_EQ(c["NetworkSettings"]["Networks"].size(), 1u) << "only on the app's own network";
  EXPECT_TRUE(fakes_.Calls("ssh").empty());
}

TEST_F(RedisTest, RunningIsRefusedStoppedIsReplaced) {
  const Broker b = broker();
  auto first = b.ProvisionRedis("web");
  ASSERT_TRUE(first) << first.error().message;
  auto again = b.ProvisionRedis("web");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "redis already provisioned for \"web\"");
  EXPECT_EQ(detachedRuns().size(), 1u);

  docker({"stop", "stavelin-redis-web"});
  const std::string old_id = container("stavelin-redis-web")["Id"];
  auto replaced = b.ProvisionRedis("web");
  ASSERT_TRUE(replaced) << replaced.error().message;
  EXPECT_NE(replaced->at("REDIS_URL"), first->at("REDIS_URL")) << "a new password";
  const json c = container("stavelin-redis-web");
  EXPECT_NE(c["Id"], old_id);
  EXPECT_EQ(c["State"]["Status"], "running");
}

TEST_F(RedisTest, DataNodeTakesTheLowestFreePort) {
  dataNode("root@100.64.0.9");
  docker({"network", "create", "stavelin-net"});
  redisAt("one", 6379);
  redisAt("two", 6380);
  fakes_.ClearCalls("docker");
  const Broker b = broker();
  auto env = b.ProvisionRedis("web");
  ASSERT_TRUE(env) << env.error().message;
  const std::string password = passwordOf(env->at("REDIS_URL"));
  EXPECT_EQ(env->at("REDIS_URL"), "redis://default:" + password + "@100.64.0.9:6381/0");
  const auto runs = detachedRuns();
  ASSERT_EQ(runs.size(), 1u);
  const Args& a = runs[0];
  EXPECT_EQ(Args(a.begin() + 4, a.begin() + 6), (Args{"--network", "stavelin-net"}));
  auto p = std::find(a.begin(), a.end(), "-p");
  ASSERT_NE(p, a.end());
  EXPECT_EQ(*(p + 1), "100.64.0.9:6381:6379") << "bound to the tailnet address only";
  // On the node the password comes in a private file that is gone once the container exists.
  const json c = container("stavelin-redis-web");
  ASSERT_EQ(c["Fake"]["EnvFiles"].size(), 1u);
  EXPECT_EQ(c["Fake"]["EnvFiles"][0]["Mode"], "0600");
  EXPECT_EQ(c["Fake"]["EnvFiles"][0]["Text"], "REDIS_PASSWORD=" + password + "\n");
  EXPECT_FALSE(base::Exists(c["Fake"]["EnvFiles"][0]["Path"].get<std::string>()));
  expectNotOnCommandLines(password);
  for (const auto& call : fakes_.Calls("ssh"))
    EXPECT_EQ(call.argv[call.argv.size() - 2], "root@100.64.0.9");

  // A port freed by a removed container is taken again first.
  docker({"rm", "-f", "stavelin-redis-one"});
  auto next = b.ProvisionRedis("api");
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_NE(next->at("REDIS_URL").find("@100.64.0.9:6379/0"), std::string::npos)
      << next->at("REDIS_URL");
}

TEST_F(RedisTest, PortRangeFollowsTheOffset) {
  dataNode("admin@db.tail.example", 100);
  auto env = broker().ProvisionRedis("web");
  ASSERT_TRUE(env) << env.error().message;
  EXPECT_NE(env->at("REDIS_URL").find("@db.tail.example:6479/0"), std::string::npos);
  const auto runs = detachedRuns();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_NE(std::find(runs[0].begin(), runs[0].end(), "6479:6379"), runs[0].end())
      << "a host name cannot be bound: every interface";

  // Every port of the range in use (one container listing all of them is enough for the search).
  std::string all;
  for (int p = 6479; p <= 6990; ++p) all += fmt::format("0.0.0.0:{}\n[::]:{}\n", p, p);
  rule("^ps -a --filter label=stavelin.service=redis", 0, "busy\n");
  rule("^port busy 6379/tcp$", 0, all);
  auto full = broker().ProvisionRedis("api");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message, "no free redis port in range 6479-6990");
}

TEST_F(RedisTest, RedisPortsFromDockerPort) {
  struct Case {
    std::string name, output;
    std::vector<int> want;
  };
  for (const auto& c : std::vector<Case>{
           {"both address families", "0.0.0.0:6379\n[::]:6379\n", {6379, 6379}},
           {"a tailnet address", "100.64.0.9:6481\n", {6481}},
           {"IPv6 address", "[fd7a:115c:a1e0::9]:6400\r\n", {6400}},
           {"nothing published", "", {}},
           {"blank lines and noise", "\n  \nno colon here\n0.0.0.0:abc\n0.0.0.0:6390 \n", {6390}},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(redisPorts(c.output), c.want);
  }
}

TEST_F(RedisTest, Failures) {
  dataNode("root@100.64.0.9");
  const Broker b = broker();
  rule("^ps -a --filter label=stavelin.service=redis", 1, "",
       "Cannot connect to the Docker daemon\n");
  auto listing = b.ProvisionRedis("web");
  ASSERT_FALSE(listing);
  EXPECT_EQ(listing.error().message, "listing redis fleet: exit status 1");

  fakes_.SetTable(
      "docker",
      json{{"stateful", true},
           {"rules", json::array({{{"match", "^run -d --name stavelin-redis-web"},
                                   {"exit", 125},
                                   {"stderr", "docker: port is already allocated.\n"}}})}});
  auto start = b.ProvisionRedis("web");
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error().message, "starting redis: docker: port is already allocated.");
  const auto lines = dockerLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "rm -f stavelin-redis-web") << "the half-made container goes";
}

}  // namespace
}  // namespace stavelin::broker
