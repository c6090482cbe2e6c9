// The page's commands: one row each, by exact name.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "dispatch/command.h"

namespace hollistern::app::dispatch {

inline constexpr std::size_t kCommandCount = 104;

// Every row, in the table's order.
std::span<const CommandRow> command_table();
// The row named `name` exactly (byte for byte, case included, nothing trimmed), or null.
const CommandRow* find_command(std::string_view name);

}  // namespace hollistern::app::dispatch
