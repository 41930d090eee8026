#include "console.h"

#include <cerrno>
#include <string>

#include <korvint/platform.h>

#include "progress.h"

namespace korvint {

namespace {

// A failed write's error; never 0, so that a failure is never taken for success.
int error_now() { return errno != 0 ? errno : EIO; }

int ends_if_pipe(int err) {
    if (err == EPIPE) platform::end_if_pipe_signal();
    return err;
}

}  // namespace

Console::Console(const RunPlan& plan, std::FILE* out, std::FILE* err)
    : out_(out),
      err_(err),
      status_(plan.status_line ? std::make_unique<StatusLine>(plan, out, err) : nullptr),
      out_is_terminal_(platform::is_terminal(out)),
      err_is_terminal_(platform::is_terminal(err)) {}

// The status line, if any, is erased as it goes.
Console::~Console() = default;

int Console::out(std::initializer_list<std::string_view> pieces) {
    if (out_error_ != 0) return out_error_;
    platform::ReportSection section;
    int rc = 0;
    if (status_ != nullptr) {
        rc = status_->print(out_, pieces);
    } else {
        for (std::string_view piece : pieces) std::fwrite(piece.data(), 1, piece.size(), out_);
        if (std::fflush(out_) != 0 || std::ferror(out_)) rc = error_now();
    }
    if (rc != 0) {
        ends_if_pipe(rc);
        out_error_ = rc;
        err({"korvint: standard output: ", platform::error_text(rc), "\n"});
    }
    return rc;
}

int Console::err(std::initializer_list<std::string_view> pieces) {
    platform::ReportSection section;
    if (status_ != nullptr) return ends_if_pipe(status_->print(err_, pieces));
    std::size_t size = 0;
    for (std::string_view piece : pieces) size += piece.size();
    if (size < platform::max_path()) {
        std::string line;
        line.reserve(size);
        for (std::string_view piece : pieces) line += piece;
        if (std::fwrite(line.data(), 1, line.size(), err_) != line.size()) return ends_if_pipe(error_now());
        // Windows' C library buffers a stderr redirected to a file: a watch's
        // lines must be there as they happen.
        std::fflush(err_);
        return 0;
    }
    int rc = 0;
    for (std::string_view piece : pieces)
        if (std::fwrite(piece.data(), 1, piece.size(), err_) != piece.size()) rc = ends_if_pipe(error_now());
    std::fflush(err_);
    return rc;
}

void Console::counts(const Tally& tally, std::uint64_t bytes) {
    if (status_ != nullptr) status_->update(tally, bytes);
}

bool Console::finish(const Tally& tally, std::uint64_t bytes) {
    if (status_ == nullptr) return false;
    status_->finish(tally, bytes);
    return true;
}

}  // namespace korvint
