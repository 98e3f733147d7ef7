#pragma once

#include <chrono>
#include <iosfwd>
#include <string>
#include <string_view>

// Webhook alerts: a short plain-text POST to the address stored as NOTIFY_WEBHOOK in the
// reserved secret set. Alerts are best effort and never fail their caller.
namespace stavelin::notify {

// How long one delivery may take, connection included.
inline constexpr std::chrono::milliseconds kSendLimit{10000};

// Send posts the title and the body to the webhook, when one is stored. A failed delivery is
// reported on out, naming at most the address's scheme and host (its path and query are
// often the webhook's secret); nothing is retried.
void Send(const std::string& data_dir, std::ostream& out, std::string_view title,
          std::string_view body, std::chrono::milliseconds limit = kSendLimit);

// Configured reports whether the reserved set can be read and holds a webhook address.
[[nodiscard]] bool Configured(const std::string& data_dir);

}  // namespace stavelin::notify
