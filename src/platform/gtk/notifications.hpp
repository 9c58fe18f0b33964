// Desktop notifications through libnotify (the org.freedesktop.Notifications service).
#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace vm::gtk {

// Shows one notification with a title and a body; the service's error text on failure.
Result<void> show_notification(std::string_view app_name, const std::string& title, const std::string& body);

}  // namespace vm::gtk
