// The messages that reach the handle without moving its memory: the scan of
// the ports, a port chosen, the keep-alive ping, the custom text stored, the
// clock set, and the look at the open port. Each exchange runs on the
// transfer thread and posts its end, which update hands to the functions
// here.

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "app/causes.hpp"
#include "app/handlers.hpp"
#include "core/operations.hpp"
#include "data/clock.hpp"
#include "device/commands.hpp"
#include "device/transfer.hpp"

namespace kp2::app {

namespace {

// Runs `exchange` (the link -> the message that tells its end) on the
// transfer thread.
void start_job(AppState& state, AppContext& context, LinkJob kind, std::function<AppMessage(HandleLink&)> exchange) {
    state.job = kind;
    HandleLink& link = context.link;
    Platform& platform = context.platform;
    TransferWorker& worker = context.worker;
    context.worker.start([&link, &platform, &worker, exchange = std::move(exchange)](std::stop_token) {
        AppMessage end = exchange(link);
        if (worker.closing()) return;
        platform.post(std::move(end));
    });
}

}  // namespace

// ------------------------------------------------------------ the scan

// Scans the ports on the transfer thread; the texts of the handle are read
// there too when it was found (it may be another handle than before, even on
// the same port).
void start_scan(AppState& state, AppContext& context, ScanKind kind) {
    state.scan = kind;
    set_status(state, context.platform, STATUS_SEARCHING);
    HandleLink& link = context.link;
    Platform& platform = context.platform;
    TransferWorker& worker = context.worker;
    context.worker.start([&link, &platform, &worker, kind](std::stop_token stop) {
        ScanFinished finished;
        finished.kind = kind;
        finished.result = scan_ports(link, stop);
        if (worker.closing()) return;
        if (finished.result.found) {
            finished.texts_read = true;
            finished.info_text = get_info_text(link);
            finished.custom_text = get_text(link);
        }
        if (worker.closing()) return;
        platform.post(std::move(finished));
    });
}

void handle_scan_finished(AppState& state, AppContext& context, const ScanFinished& finished) {
    if (!state.scan || *state.scan != finished.kind) {
        context.link.log() << "scan result without a running scan ignored\n";
        return;
    }
    state.scan.reset();
    const ScanResult& result = finished.result;
    if (result.listed) {
        state.ports = *result.listed;
    } else {
        state.ports = {finished.kind == ScanKind::Startup ? NO_PORTS_AT_START : NO_PORTS_ON_REFRESH};
    }
    state.handle_found = result.found.has_value();
    if (result.found) state.selected_port = result.found;
    if (result.found) state.offer_demo = false;
    else if (finished.kind == ScanKind::Startup && state.demo_ports.empty()) state.offer_demo = true;
    if (finished.texts_read) take_handle_texts(state, finished.info_text, finished.custom_text);
    set_status(state, context.platform, scan_outcome_text(result));
}

// ------------------------------------------------------------ short exchanges

void start_port_choice(AppState& state, AppContext& context, const std::string& port) {
    start_job(state, context, LinkJob::PortChoice, [port](HandleLink& link) -> AppMessage {
        PortChosen chosen;
        chosen.port = port;
        auto opened = set_port(link, port);
        // Choosing the port already open goes on over that connection; a
        // port that does not open leaves the old connection in place, but no
        // handle is reached on the port chosen.
        if (!opened && link.port_name() != port) {
            chosen.not_opened = kp2::on_port(opened.error(), port);
            return chosen;
        }
        chosen.info_text = get_info_text(link);
        chosen.custom_text = get_text(link);
        auto reply = ping(link);
        chosen.answered = reply && !reply->empty();
        if (!chosen.answered) {
            chosen.failure = exchange_failure(port, reply ? std::nullopt : std::optional(reply.error()));
        }
        return chosen;
    });
}

void ping_keep_alive(AppState& state, AppContext& context) {
    context.link.log() << "попытка пинга..\n";
    if (!state.keep_alive || link_taken(state)) return;
    context.link.log() << "успешно\n";
    start_job(state, context, LinkJob::Ping, [](HandleLink& link) -> AppMessage {
        PingAnswered answered;
        answered.port = link.port_name();
        auto reply = ping(link);
        answered.answered = reply && !reply->empty();
        if (!answered.answered) {
            answered.failure = exchange_failure(answered.port, reply ? std::nullopt : std::optional(reply.error()));
        }
        return answered;
    });
}

void start_text_store(AppState& state, AppContext& context) {
    const std::string wanted = state.custom_text.value_or("");
    const CustomTextBytes bytes = core::custom_text_bytes(state.custom_text);
    start_job(state, context, LinkJob::SaveText, [wanted, bytes](HandleLink& link) -> AppMessage {
        CustomTextStored stored;
        stored.wanted = wanted;
        const std::optional<std::string> port = link.port_name();
        auto answer = set_text(link, bytes);
        stored.answered = answer && *answer;
        // What the handle holds now, read back.
        if (port && answer) stored.read_back = get_text(link);
        // An empty text from a handle that kept silent is its silence.
        if (!stored.answered && stored.read_back && stored.read_back->empty()) stored.read_back.reset();
        if (!stored.read_back) {
            stored.failure = exchange_failure(port, answer ? std::nullopt : std::optional(answer.error()));
        }
        return stored;
    });
}

void start_clock_set(AppState& state, AppContext& context) {
    state.clock_text = core::format_local_time(context.platform.now(), core::CLOCK_TEXT_FORMAT);
    start_job(state, context, LinkJob::SetClock, [text = state.clock_text](HandleLink& link) -> AppMessage {
        ClockSet set;
        set.clock_text = text;
        const std::optional<std::string> port = link.port_name();
        // The computer's clock outside the years the handle keeps sends
        // nothing.
        const auto clock = parse_clock_text(text);
        if (!clock) {
            set.failure = link_failure(FailureCause::Other, clock_refusal_text(clock.error()));
            return set;
        }
        auto answer = set_clock(link, *clock);
        set.answered = answer && *answer;
        if (!set.answered) {
            set.failure = exchange_failure(port, answer ? std::nullopt : std::optional(answer.error()));
        }
        return set;
    });
}

// ------------------------------------------------------------ their ends

void handle_port_chosen(AppState& state, Platform& platform, const PortChosen& m) {
    if (m.port != state.selected_port) return;  // another port was chosen meanwhile
    if (m.not_opened) {
        take_handle_texts(state, std::nullopt, std::nullopt);
        state.handle_found = false;
        set_status(state, platform, cause_text(*m.not_opened));
        return;
    }
    take_handle_texts(state, m.info_text, m.custom_text);
    state.handle_found = m.answered;
    if (m.answered && !is_demo_port(state, m.port)) state.offer_demo = false;
    if (m.answered) {
        set_status(state, platform,
                   (is_demo_port(state, m.port) ? DEMO_FOUND : "Ручка найдена на ") + port_label(state, m.port));
    } else {
        set_status(state, platform, cause_text(m.failure.value_or(port_failure(FailureCause::NotAnswering, m.port))));
    }
}

void handle_ping_answered(AppState& state, Platform& platform, const PingAnswered& m) {
    // Only a ping on the chosen port tells about the handle there.
    if (!m.port || m.port != state.selected_port) return;
    if (m.answered == state.handle_found) return;
    state.handle_found = m.answered;
    if (m.answered) {
        set_status(state, platform, "Ручка снова отвечает на " + *m.port);
    } else {
        set_status(state, platform, cause_text(m.failure.value_or(port_failure(FailureCause::NotAnswering, m.port))));
    }
}

void handle_text_stored(AppState& state, Platform& platform, const CustomTextStored& m) {
    // What the handle gives back of the bytes sent.
    const std::string expected = utf8_filter(core::custom_text_bytes(m.wanted));
    if (m.read_back) {
        state.stored_text = m.read_back;
        state.handle_found = true;
    }
    if (m.read_back && *m.read_back == expected) {
        set_status(state, platform, STATUS_TEXT_STORED);
        return;
    }
    if (m.read_back) {
        set_status(state, platform, "Текст ручки не сохранён: ручка хранит «" + *m.read_back + "»");
        return;
    }
    const LinkFailure failure = m.failure.value_or(LinkFailure{});
    note_reachability(state, failure);
    set_status(state, platform, "Текст ручки не сохранён: " + cause_text(failure));
}

void handle_clock_set(AppState& state, Platform& platform, const ClockSet& m) {
    if (m.answered) {
        state.handle_found = true;
        set_status(state, platform, STATUS_CLOCK_SET + m.clock_text);
        return;
    }
    const LinkFailure failure = m.failure.value_or(LinkFailure{});
    // A handle that keeps silent may still have set its clock: it did not
    // confirm it. Only a line that failed tells about the handle.
    if (failure.cause != FailureCause::NotAnswering) note_reachability(state, failure);
    set_status(state, platform,
               (failure.cause == FailureCause::NotAnswering ? "Ручка не подтвердила установку часов: "
                                                             : "Часы ручки не установлены: ") +
                   cause_text(failure));
}

// A look at the open port that sends nothing: an adapter unplugged shows at
// once, not at the next exchange.
void check_port(AppState& state, AppContext& context) {
    if (link_taken(state) || !state.handle_found) return;
    const std::optional<bool> gone = context.link.line_gone();
    if (!gone || !*gone) return;
    context.link.log() << "the port's line is gone\n";
    state.handle_found = false;
    set_status(state, context.platform, cause_text(port_failure(FailureCause::LineLost, state.selected_port)));
}

}  // namespace kp2::app
