#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The kinds of backing service an app can have, one row each: the word that names the kind, the
// environment keys its settings fill in an app's secret set, and the containers and images it
// runs. Every package that names a kind or its keys reads them here; the kind's work
// (provisioning, teardown, migration) is the broker's, in a file of its own and a row of the
// broker's operations, which the build holds to this table row for row.
namespace stavelin::servicekind {

// Image is an image that a kind runs, with what an app named like its repository would clash
// with (apps' images and their pruning go by the app's name).
struct Image {
  std::string_view ref;   // "redis:7-alpine"
  std::string_view what;  // "an image that the system runs"
};

struct Kind {
  // The word of the commands, the routes and the sharing records: "postgres".
  std::string_view name;
  // The keys of the settings it hands an app, in their order. The first one, set and not empty,
  // tells that the app has the service.
  std::span<const std::string_view> keys;
  // The container of the one server that every app's service of this kind lives in, on the
  // services host; empty where each app gets a container of its own.
  std::string_view server;
  // The images it runs, the server's first.
  std::span<const Image> images;
};

inline constexpr std::string_view kPostgresKeys[] = {"DATABASE_URL"};
inline constexpr Image kPostgresImage{"stavelin-postgres:walg", "the image of the database server"};
inline constexpr Image kPostgresImages[] = {kPostgresImage};
inline constexpr Kind kPostgres{.name = "postgres",
                                .keys = kPostgresKeys,
                                .server = "stavelin-postgres",
                                .images = kPostgresImages};

// Each app gets a Redis server of its own, "stavelin-redis-<app>".
inline constexpr std::string_view kRedisKeys[] = {"REDIS_URL"};
inline constexpr Image kRedisImage{"redis:7-alpine", "an image that the system runs"};
inline constexpr Image kRedisImages[] = {kRedisImage};
inline constexpr Kind kRedis{.name = "redis", .keys = kRedisKeys, .images = kRedisImages};

// S3 storage on Garage; the object-store client empties and copies buckets in a throwaway
// container.
inline constexpr std::string_view kS3Keys[] = {"S3_ENDPOINT", "S3_BUCKET", "S3_ACCESS_KEY_ID",
                                               "S3_SECRET_ACCESS_KEY", "S3_REGION"};
inline constexpr Image kGarageImage{"dxflrs/garage:v2.3.0", "the object store's image"};
inline constexpr Image kMcImage{"minio/mc:RELEASE.2025-08-13T08-35-41Z",
                                "the object-store client's image"};
inline constexpr Image kS3Images[] = {kGarageImage, kMcImage};
inline constexpr Kind kS3{
    .name = "s3", .keys = kS3Keys, .server = "stavelin-garage", .images = kS3Images};

// The table. Its rows stand in the order in which an app's services are torn down when the app
// goes; what is shown to people lists the kinds by name (Names).
inline constexpr Kind kKinds[] = {kRedis, kPostgres, kS3};

// Find is the kind of that name, or nullptr.
[[nodiscard]] const Kind* Find(std::string_view name);
// OwnerOf is the kind whose settings include the key, or nullptr for a key of the app's own.
[[nodiscard]] const Kind* OwnerOf(std::string_view key);
// Names are the kinds' names, sorted.
[[nodiscard]] std::vector<std::string> Names();
// KindsIn names the kinds whose settings an app's environment holds, sorted.
[[nodiscard]] std::vector<std::string> KindsIn(const std::map<std::string, std::string>& env);
// Repository is the repository part of an image reference: "redis" of "redis:7-alpine".
[[nodiscard]] std::string_view Repository(std::string_view ref);

}  // namespace stavelin::servicekind
