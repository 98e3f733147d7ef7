#pragma once

#include <array>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace stavelin::secrets {

// Reserved is the system's own secret set (kReservedSet), one field per key that the system
// reads. A key that is absent or holds the empty text is "" and counts as not set.
struct Reserved {
  // Cloudflare: DNS records, and with acmeEmail the ACME certificates of the ingress.
  std::string CFAPIToken;  // CF_API_TOKEN
  // Hetzner Cloud: servers, rescaling, power.
  std::string HcloudToken;  // HCLOUD_TOKEN
  // Where alerts are posted.
  std::string NotifyWebhook;  // NOTIFY_WEBHOOK

  // The backup repository; restic receives these keys (with the two AWS keys and the two B2
  // keys below) under their own names.
  std::string ResticRepository;  // RESTIC_REPOSITORY
  std::string ResticPassword;    // RESTIC_PASSWORD
  std::string B2AccountID;       // B2_ACCOUNT_ID
  std::string B2AccountKey;      // B2_ACCOUNT_KEY

  // S3 credentials of the backup repository and of PostgreSQL's WAL archive.
  std::string AWSAccessKeyID;      // AWS_ACCESS_KEY_ID
  std::string AWSSecretAccessKey;  // AWS_SECRET_ACCESS_KEY
  // The WAL archive: an S3 prefix with its endpoint and region, or a folder prefix.
  std::string AWSEndpoint;     // AWS_ENDPOINT
  std::string AWSRegion;       // AWS_REGION
  std::string WalgS3Prefix;    // WALG_S3_PREFIX
  std::string WalgFilePrefix;  // WALG_FILE_PREFIX

  // The S3 destination that the object store's data is mirrored to after a backup.
  std::string S3MirrorEndpoint;   // S3_MIRROR_ENDPOINT
  std::string S3MirrorAccessKey;  // S3_MIRROR_ACCESS_KEY
  std::string S3MirrorSecretKey;  // S3_MIRROR_SECRET_KEY

  // Tailscale: a fixed auth key, or OAuth client credentials that make one per new server.
  std::string TailscaleAuthKey;            // TAILSCALE_AUTHKEY
  std::string TailscaleTags;               // TAILSCALE_TAGS
  std::string TailscaleOAuthClientID;      // TAILSCALE_OAUTH_CLIENT_ID
  std::string TailscaleOAuthClientSecret;  // TAILSCALE_OAUTH_CLIENT_SECRET

  // The HTTP API's bearer token, made on first use.
  std::string APIToken;  // API_TOKEN
  // The internal registry's login, made on first use.
  std::string RegistryUser;      // REGISTRY_USER
  std::string RegistryPassword;  // REGISTRY_PASSWORD
  // PostgreSQL's superuser password, made by the first container start.
  std::string PostgresAdminPassword;  // POSTGRES_ADMIN_PASSWORD
  // The object store's backup key "stavelin-backup", made on first use, and an address that
  // replaces the store's own endpoint for the download site.
  std::string GarageBackupKeyID;       // GARAGE_BACKUP_KEY_ID
  std::string GarageBackupSecretKey;   // GARAGE_BACKUP_SECRET_KEY
  std::string GarageEndpointOverride;  // GARAGE_ENDPOINT_OVERRIDE

  // Value is the field of a reserved key given by its name, "" for a name that is none, for
  // readers that pass keys on under their own names (the environments of restic and wal-g).
  [[nodiscard]] const std::string& Value(std::string_view key) const;

  bool operator==(const Reserved&) const = default;
};

// One reserved key: its name in the set and its field. Writers store a key under this name with
// Set(data_dir, kReservedSet, ...). A key that an operator sets (`stavelin config set <word>`)
// has its word there and the label of its confirmation, "stored <label> (encrypted)"; that
// command sets no other key.
struct ReservedKey {
  std::string_view name;
  std::string Reserved::*field;
  std::string_view word = {};
  std::string_view label = {};
};

inline constexpr std::array<ReservedKey, 27> kReservedKeys{{
    {"CF_API_TOKEN", &Reserved::CFAPIToken, "cfToken", "Cloudflare API token"},
    {"HCLOUD_TOKEN", &Reserved::HcloudToken, "hcloudToken", "Hetzner Cloud token"},
    {"NOTIFY_WEBHOOK", &Reserved::NotifyWebhook, "notifyWebhook", "notify webhook"},
    {"RESTIC_REPOSITORY", &Reserved::ResticRepository, "resticRepository", "restic repository"},
    {"RESTIC_PASSWORD", &Reserved::ResticPassword, "resticPassword", "restic password"},
    {"B2_ACCOUNT_ID", &Reserved::B2AccountID},
    {"B2_ACCOUNT_KEY", &Reserved::B2AccountKey},
    {"AWS_ACCESS_KEY_ID", &Reserved::AWSAccessKeyID, "awsAccessKey", "S3 access key"},
    {"AWS_SECRET_ACCESS_KEY", &Reserved::AWSSecretAccessKey, "awsSecretKey", "S3 secret key"},
    {"AWS_ENDPOINT", &Reserved::AWSEndpoint, "walgEndpoint", "WAL-G endpoint"},
    {"AWS_REGION", &Reserved::AWSRegion, "awsRegion", "AWS region"},
    {"WALG_S3_PREFIX", &Reserved::WalgS3Prefix, "walgS3Prefix", "WAL-G S3 prefix"},
    {"WALG_FILE_PREFIX", &Reserved::WalgFilePrefix},
    {"S3_MIRROR_ENDPOINT", &Reserved::S3MirrorEndpoint, "s3mirrorEndpoint", "S3 mirror endpoint"},
    {"S3_MIRROR_ACCESS_KEY", &Reserved::S3MirrorAccessKey, "s3mirrorAccessKey",
     "S3 mirror access key"},
    {"S3_MIRROR_SECRET_KEY", &Reserved::S3MirrorSecretKey, "s3mirrorSecretKey",
     "S3 mirror secret key"},
    {"TAILSCALE_AUTHKEY", &Reserved::TailscaleAuthKey, "tailscaleAuthKey", "Tailscale auth key"},
    {"TAILSCALE_TAGS", &Reserved::TailscaleTags, "tailscaleTags", "Tailscale tags"},
    {"TAILSCALE_OAUTH_CLIENT_ID", &Reserved::TailscaleOAuthClientID, "tailscaleOAuthClientId",
     "Tailscale OAuth client ID"},
    {"TAILSCALE_OAUTH_CLIENT_SECRET", &Reserved::TailscaleOAuthClientSecret,
     "tailscaleOAuthClientSecret", "Tailscale OAuth client secret"},
    {"API_TOKEN", &Reserved::APIToken},
    {"REGISTRY_USER", &Reserved::RegistryUser},
    {"REGISTRY_PASSWORD", &Reserved::RegistryPassword},
    {"POSTGRES_ADMIN_PASSWORD", &Reserved::PostgresAdminPassword},
    {"GARAGE_BACKUP_KEY_ID", &Reserved::GarageBackupKeyID},
    {"GARAGE_BACKUP_SECRET_KEY", &Reserved::GarageBackupSecretKey},
    {"GARAGE_ENDPOINT_OVERRIDE", &Reserved::GarageEndpointOverride},
}};

// ReadReserved reads the reserved set; a set never written is all empty. The store's errors are
// returned unchanged (callers add their context).
[[nodiscard]] base::Result<Reserved> ReadReserved(const std::string& data_dir);

}  // namespace stavelin::secrets
