/*
 * Builds the status record that every update command answers with and writes its public fields to
 * a JSON object; expected_sha256 and expected_size never reach the JSON.
 */
#include "app/update/update_status.hpp"

namespace vyr::update {

// Every other field keeps its default, for example channel "stable", installMode "restart" and
// zero byte counts.
UpdateStatus UpdateStatus::initial(std::string_view version, std::string_view stage) {
  UpdateStatus s;
  s.stage = std::string(stage);
  s.currentVersion = std::string(version);
  return s;
}

json::Ordered UpdateStatus::to_json() const {
  json::Ordered o = json::Ordered::object();
  o["stage"] = stage;
  o["currentVersion"] = currentVersion;
  o["latestVersion"] = latestVersion;
  o["releaseNotes"] = releaseNotes;
  o["downloadUrl"] = downloadUrl;
  o["receivedBytes"] = receivedBytes;
  o["totalBytes"] = totalBytes;
  o["errorCode"] = errorCode;
  o["channel"] = channel;
  o["installMode"] = installMode;
  return o;
}

}  // namespace vyr::update
