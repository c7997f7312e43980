// Desktop proxy settings: the automatic proxy configuration (a PAC URL, or
// automatic discovery) of every logged-in user's desktop, on GNOME through
// gsettings (schema "org.gnome.system.proxy") and on KDE through
// kwriteconfig5/kreadconfig5 (file "kioslaverc", group "Proxy Settings").
//
// Plain functions without state of their own: the desktop, the users and
// their ids are found afresh at every call. Every tool runs through
// exec::Run with an argument vector and a time limit; the desktop tools run as
// the user through sudo, with that user's session bus. A logged-in user
// without a session bus (an ssh or tmux login) is skipped and logged. The
// provider calls these one at a time while it holds its lock.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/errors/error.h"
#include "base/json/json.h"
#include "cmd/vekwgs/records.h"

namespace vek::wgs {

// The desktop's automatic proxy setting as the provider remembers it
// (`ProxyConfig`, saved under "sys_proxy_config") is the saved
// configuration's record; these are the names of where it came from.
// A PAC URL configured in the desktop settings; put back by setting it again.
inline const ProxyConfigName kProxyConfigAutoProxyURL = "autoproxyurl";
// A PAC URL the network announced by DHCP; put back by switching the desktop
// to automatic discovery.
inline const ProxyConfigName kProxyConfigAutoDiscovery = "autodiscovery";

// Desktop kinds.
inline constexpr const char* kDesktopGNOME = "GNOME";
inline constexpr const char* kDesktopKDE = "KDE";
inline constexpr const char* kDesktopUnknown = "UNKNOWN";

// The time limit of every tool run here (5 s unless set; for tests).
void setDesktopToolTimeout(std::chrono::milliseconds limit);
std::chrono::milliseconds desktopToolTimeout();

// Every logged-in user's desktop uses pacURL. The second text is ignored.
errors::Error EnablePAC(const std::string& pacURL, const std::string& ignored = {});
// Every logged-in user's desktop uses no automatic proxy and an empty PAC URL.
errors::Error DisablePAC();
// Automatic discovery on for every logged-in user when status is "on",
// automatic proxy off for any other status. The service text is ignored.
errors::Error SetAutoDiscoveryStatus(const std::string& networkService, const std::string& status);
// Whether the desktop is in automatic discovery (automatic mode without a
// PAC URL).
Result<bool> GetAutoDiscoveryStatus();
// The desktop's current PAC setting, named "autoproxyurl".
Result<ProxyConfig> getAutoProxyConfig();
// The desktop's current PAC setting, else the PAC URL that DHCP announced on
// the default route's connection (named "autodiscovery").
Result<std::optional<ProxyConfig>> GetExistingProxyPACUrl();
// DisablePAC; when that succeeded and autoDiscoveryWasOn, automatic
// discovery goes back on.
errors::Error DisableVEKAutoProxy(bool autoDiscoveryWasOn);

// "GNOME", "KDE" or "UNKNOWN" (the session list cannot be read), from
// loginctl's sessions.
std::string checkLinuxDesktopEnvironment();

// Readers of tool output (pure; exposed for tests).
// The desktop kind a "show-session -p Desktop -p State" reply decides, or
// empty when it decides nothing (inactive, no desktop name, another desktop).
std::string desktopOfSession(std::string_view showSessionOutput);
// The session ids of "list-sessions --no-legend" (lines with four fields or
// more), in order.
std::vector<std::string> sessionIDs(std::string_view listSessionsOutput);
// The first fields of who's non-empty lines, each once, in order.
std::vector<std::string> whoUsers(std::string_view whoOutput);
// Whether name can be a user name of this system: 1-32 of letters, digits,
// '_', '.', '-', an optional final '$', not starting with '-' or '.', and not
// all digits (sudo and id would read those as something else).
bool validUserName(std::string_view name);
// The value of the first "DHCP4.OPTION[252]: name = value" line of nmcli's
// reply (white space trimmed), or std::nullopt when no line matches.
std::optional<std::string> dhcpOption252(std::string_view nmcliOutput);

}  // namespace vek::wgs
