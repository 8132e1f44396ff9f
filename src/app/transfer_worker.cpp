// The transfer thread: one job at a time (a memory transfer, a scan or a
// short exchange), stopped and joined when the program closes.

#include "app/app.hpp"

namespace kp2::app {

TransferWorker::~TransferWorker() { stop(); }

void TransferWorker::start(std::function<void(std::stop_token)> job) {
    if (thread_.joinable()) thread_.join();
    thread_ = std::jthread(std::move(job));
}

void TransferWorker::cancel() {
    if (thread_.joinable()) thread_.request_stop();
}

void TransferWorker::stop() {
    if (!thread_.joinable()) return;
    closing_ = true;
    thread_.request_stop();
    thread_.join();
}

bool TransferWorker::running() const { return thread_.joinable(); }

}  // namespace kp2::app
