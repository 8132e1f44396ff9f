/*
 * Turns the outcome of talking to the handle into Russian text, choosing by the failure's cause or
 * by what the scan met. The functions read only their arguments and keep no state, so they can be
 * called in any order. Heading, sentence and reachability come from separate switches over the
 * same causes, so a new cause has to be considered in all three. The scan text hands a telling
 * probe's failure to cause_text, which keeps the wording the same after a scan and after an
 * exchange.
 */
#include "app/causes.hpp"

#include "data/hex.hpp"

namespace kp2::app {

std::string cause_text(const LinkFailure& failure) {
    const std::string& port = failure.port;
    switch (failure.cause) {
    case FailureCause::NoPort:
        return "Порт ручки не открыт: выберите порт в списке «Выбор COM» или нажмите «Обновить»";
    case FailureCause::PortMissing:
        return "Порт " + port + " не найден: проверьте, подключён ли адаптер ручки, и нажмите «Обновить»";
    case FailureCause::PortBusy:
        return "Порт " + port + " занят другой программой: закройте её и выберите порт снова";
    case FailureCause::PermissionDenied:
        // The advice names the group twice, once inside a command, so without a group only the
        // plain refusal is shown.
        if (failure.group.empty()) return "Нет доступа к порту " + port;
        return "Нет доступа к порту " + port + ": добавьте пользователя в группу " + failure.group +
               " (sudo usermod -aG " + failure.group + " $USER) и войдите в систему заново";
    case FailureCause::NotSerial:
        return port + " не является последовательным портом";
    case FailureCause::PortOpenFailed:
        return "Не удалось открыть порт " + port;
    case FailureCause::NotAnswering:
        return "Ручка не отвечает на " + port + ": проверьте подключение и питание";
    case FailureCause::OutsideProgrammingMode:
        return "Ручка на " + port +
               " отвечает, но не в режиме программирования: переведите её в режим программирования и повторите";
    case FailureCause::LineLost:
        return "Связь с ручкой на " + port + " потеряна: проверьте кабель и нажмите «Обновить»";
    case FailureCause::WriteNotConfirmed:
        // A failure that carries no address is shown as address 0.
        return "Запись не подтверждена по адресу " + hex_address(failure.address.value_or(0)) +
               ": ручка хранит там другие данные";
    case FailureCause::Stopped:
        return "Обмен с ручкой остановлен";
    // Leaves the switch for the general sentence at the end, which also keeps the function
    // returning text for a value outside the listed causes.
    case FailureCause::Other:
        break;
    }
    // The port is optional here: with an empty name the " на " goes too, leaving "Обмен с ручкой
    // прервался: повторите попытку".
    return "Обмен с ручкой" + (port.empty() ? std::string() : " на " + port) + " прервался: повторите попытку";
}

std::string failure_heading(const LinkFailure& failure) {
    switch (failure.cause) {
    case FailureCause::NoPort: return "Порт ручки не выбран";
    case FailureCause::PortMissing: return "Порт ручки не найден";
    case FailureCause::PortBusy: return "Порт занят другой программой";
    case FailureCause::PermissionDenied: return "Нет доступа к порту";
    case FailureCause::NotSerial: return "Это не последовательный порт";
    case FailureCause::PortOpenFailed: return "Порт не открывается";
    case FailureCause::NotAnswering: return "Нет связи с ручкой";
    case FailureCause::OutsideProgrammingMode: return "Войдите в режим программирования ручки!";
    case FailureCause::LineLost: return "Связь с ручкой потеряна";
    case FailureCause::WriteNotConfirmed: return "Ручка не подтвердила запись";
    case FailureCause::Stopped: return "Обмен с ручкой остановлен";
    case FailureCause::Other: break;
    }
    return "Обмен с ручкой прервался";
}

std::optional<bool> handle_answers(const LinkFailure& failure) {
    switch (failure.cause) {
    case FailureCause::OutsideProgrammingMode:
    case FailureCause::WriteNotConfirmed:
        return true;
    case FailureCause::Stopped:
    case FailureCause::Other:
        return std::nullopt;
    // Covers the causes where no handle was reached, from NoPort to LineLost. A cause added later
    // lands here as "does not answer" unless it gets its own case.
    default:
        return false;
    }
}

// The checks run from the most telling outcome to the least, and the first that fits decides the
// text.
std::string scan_outcome_text(const ScanResult& result) {
    if (result.found) return "Ручка найдена на " + *result.found;
    // Has to come before the check for empty probes: a system that cannot list its ports would
    // otherwise be reported as having none, and the user would not learn of --port.
    if (!result.listed) return "Система не перечисляет последовательные порты: укажите порт ручки (--port)";
    if (result.probes.empty())
        return "Последовательные порты не найдены: подключите адаптер ручки и нажмите «Обновить»";
    // A port that was refused or busy is where the handle most likely is.
    for (const auto& probe : result.probes) {
        if (!probe.error) continue;
        const FailureCause cause = probe.error->cause;
        // The first such probe in scan order wins, even when other ports were opened and stayed
        // silent.
        if (cause == FailureCause::PermissionDenied || cause == FailureCause::PortBusy)
            return cause_text(on_port(*probe.error, probe.port));
    }
    // A port that would not open says why; one that is silent is only where
    // the handle was looked for.
    if (result.probes.size() == 1) {
        const PortProbe& only = result.probes.front();
        // NotAnswering and Other do not explain why a port failed to open, so they share the
        // "checked 1 port" text with a probe that has no error. PortMissing, for example, gets its
        // own sentence from cause_text.
        if (only.error && only.error->cause != FailureCause::NotAnswering && only.error->cause != FailureCause::Other)
            return cause_text(on_port(*only.error, only.port));
        return "Ручка не найдена: проверен 1 порт (" + only.port +
               "), ручка на нём не отвечает; подключите ручку, проверьте питание и нажмите «Обновить»";
    }
    // Reached with two or more probes, none of them refused or busy; other errors are not told
    // apart here, only the number of ports is given.
    return "Ручка не отвечает ни на одном из " + std::to_string(result.probes.size()) +
           " портов: проверьте подключение и питание";
}

std::string read_outcome_text(std::size_t bytes, std::chrono::milliseconds elapsed) {
    // Rounds to the nearest tenth of a second in whole numbers, which lets the text use a decimal
    // comma whatever the locale: 2960 ms gives 3010 / 100 = 30 tenths, shown as "3,0".
    const long long tenths = (elapsed.count() + 50) / 100;
    return "Прочитано " + std::to_string(bytes) + " байт за " + std::to_string(tenths / 10) + "," +
           std::to_string(tenths % 10) + " с";
}

}  // namespace kp2::app
