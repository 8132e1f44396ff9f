#pragma once
// The Russian texts that tell the user why the handle could not be reached
// or did not take a write, and what the last outcome was: the second
// paragraph of a notice and the status line. (The English texts of the same
// failures are failure_text, in the device layer.)

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "device/link_failure.hpp"
#include "device/port_scan.hpp"

namespace kp2::app {

// Why, in one sentence without a closing full stop: "Ручка не отвечает на
// /dev/ttyUSB0: проверьте подключение и питание".
std::string cause_text(const LinkFailure& failure);

// The notice's heading for the failure, in a few words: "Нет связи с
// ручкой", "Порт занят другой программой", ...; a handle outside programming
// mode is told "Войдите в режим программирования ручки!".
std::string failure_heading(const LinkFailure& failure);

// Whether the failure shows the handle answering (outside programming mode,
// a write it did not take) or not (gone, line lost, no port); nothing when it
// tells neither (a stop, an unknown error).
std::optional<bool> handle_answers(const LinkFailure& failure);

// The outcome of a scan for the status line: where the handle was found, or
// why it was not (no ports, a port refused or busy, no answer).
std::string scan_outcome_text(const ScanResult& result);

// "Прочитано 8912 байт за 3,0 с".
std::string read_outcome_text(std::size_t bytes, std::chrono::milliseconds elapsed);

}  // namespace kp2::app
