#include "app/tolvasp/search/prefetch.h"

#include <utility>

namespace tolvasp {

Prefetcher::Prefetcher(Reader read) : read_(std::move(read)) {}

Prefetcher::~Prefetcher() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (worker_.joinable()) {
    worker_.join();
  }
}

void Prefetcher::request(std::string path) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    path_ = std::move(path);
    ++asked_;
    result_.reset();
  }
  // A walk of a single directory never asks, and never pays for a thread.
  if (!worker_.joinable()) {
    worker_ = std::thread([this] { run(); });
  }
  cv_.notify_all();
}

std::unique_ptr<DirectoryRead> Prefetcher::take(const std::string& path) {
  std::unique_lock<std::mutex> lock(mu_);
  if (path_.empty() || path_ != path) {
    return nullptr;
  }
  cv_.wait(lock, [this] { return done_ == asked_; });
  path_.clear();
  return std::move(result_);
}

void Prefetcher::run() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return stop_ || started_ != asked_; });
    if (stop_) {
      return;
    }
    started_ = asked_;
    const uint64_t number = started_;
    const std::string path = path_;
    lock.unlock();
    auto read = std::make_unique<DirectoryRead>();
    read_(path, read.get());
    lock.lock();
    // A newer request makes this read one nobody will take.
    if (number == asked_) {
      result_ = std::move(read);
      done_ = number;
      cv_.notify_all();
    }
  }
}

}  // namespace tolvasp
