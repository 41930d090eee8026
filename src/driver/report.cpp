#include "report.h"

#include <cerrno>
#include <variant>

#include "explain.h"
#include "paths.h"
#include "progress.h"

namespace korvint {

Reporter::Reporter(const Options& options, std::FILE* out, std::FILE* err, StatusLine* status)
    : options_(options),
      out_(out),
      err_(err),
      out_is_terminal_(platform::is_terminal(out)),
      err_is_terminal_(platform::is_terminal(err)),
      status_(status) {}

Reporter::~Reporter() {
    // A temporary --failed file closes with its OutputFile.
    if (failed_fd_ != platform::kNoFile && !failed_file_.is_pending()) platform::close_file(failed_fd_);
}

bool Reporter::open_failed_file() {
    if (!options_.failed_file) return true;
    const std::string& name = *options_.failed_file;
    const platform::FileStatus st = platform::status_of(name.c_str());
    if (st.error == 0 && st.kind == platform::FileKind::directory) return cannot_create(EISDIR);
    // As the shell's `>` would: a name that does not resolve (a loop of
    // symbolic links, a file where a directory should be) is refused, not
    // replaced; one that names nothing yet, a dangling link's target
    // included, is created.
    if (st.error != 0 && st.error != ENOENT) return cannot_create(st.error);
    // `> FILE` with --failed=FILE (or /dev/stdout): the names join the
    // stream's other lines, in order, and nothing the run wrote there is
    // replaced.
    for (std::FILE* stream : {out_, err_}) {
        if (st.error == 0 && platform::names_stream(name.c_str(), stream)) {
            failed_stream_ = stream;
            return true;
        }
    }
    if (st.error == 0 && st.kind != platform::FileKind::regular) {
        // A device or a pipe (/dev/stdout, say) holds nothing to keep:
        // written as the failures come.
        int error = 0;
        failed_fd_ = platform::open_existing_for_writing(name.c_str(), error);
        if (failed_fd_ == platform::kNoFile) return cannot_create(error);
        // The status line's terminal by another name (/dev/tty): the names
        // are stderr's lines there, above the status line, not over it.
        if (status_ != nullptr && platform::same_terminal(failed_fd_, err_)) {
            platform::close_file(failed_fd_);  // nothing written
            failed_fd_ = platform::kNoFile;
            failed_stream_ = err_;
        }
        return true;
    }
    // Written through symbolic links, to the file they lead to.
    const std::string target = resolve_links(name);
    if (const int rc = failed_file_.create(target); rc != 0) return cannot_create(rc);
    failed_fd_ = failed_file_.handle();
    return true;
}

void Reporter::close_failed_file() {
    if (failed_fd_ == platform::kNoFile) return;
    const std::string& name = *options_.failed_file;
    if (!failed_file_.is_pending()) {
        const platform::FileHandle fd = failed_fd_;
        failed_fd_ = platform::kNoFile;
        if (const int rc = platform::close_written(fd); rc != 0) failed_file_error(rc);
        return;
    }
    failed_fd_ = platform::kNoFile;
    if (failed_broken_) {
        failed_file_.discard();  // FILE keeps what it held
        return;
    }
    const OutputFile::Sealed sealed = failed_file_.seal(options_.sync);
    if (!sealed.ok) {
        failed_file_error(sealed.error);
        return;
    }
    OutputFile::Placed c = failed_file_.place(options_.sync);
    if (!c.placed) {
        failed_file_error(c.error);
        return;
    }
    report_placing_leftovers(name, c);
}

void Reporter::report_placing_leftovers(const std::string& name, const OutputFile::Placed& c) {
    if (!c.leftover.empty()) {
        err_text({"korvint: ", on_err(name), ": the older output could not be removed from ", on_err(c.leftover),
                  " (", platform::error_text(c.error), ")\n"});
        trouble_ = true;
    }
    if (!c.unsynced_dir.empty()) {
        err_text({"korvint: ", on_err(c.unsynced_dir), ": directory not flushed to stable storage (",
                  platform::error_text(c.error), ")\n"});
        trouble_ = true;
    }
}

bool Reporter::output_dir_ready() {
    // A prefix of one separator is the root, which is always there.
    if (options_.make_dirs || options_.output_prefix.size() == 1) return true;
    std::string dir = options_.output_prefix.substr(0, options_.output_prefix.size() - 1);
    const platform::FileStatus st = platform::status_of(dir.c_str());
    if (st.error == 0 || (st.error != ENOENT && st.error != ENOTDIR)) return true;
    const int err = st.error;
    err_text({"korvint: ", on_err(dir), ": ", platform::error_text(err),
              err == ENOENT ? " (create it, or use --mkdir)" : "", "\n"});
    trouble_ = true;
    missing_dir_reason_ = platform::error_text(err);
    return options_.check;
}

bool Reporter::stdout_failed() const { return stdout_failed_; }

int Reporter::status() const { return failures_ == 0 && !trouble_ ? 0 : 1; }

void Reporter::report(const Job& job, JobResult& result) {
    // An output in place and its lines, whole: a signal ends the run before
    // or after, never between.
    platform::ReportSection section;
    if (!result.unsynced_dir.empty()) {
        err_text({"korvint: ", on_err(result.unsynced_dir), ": directory not flushed to stable storage (",
                  platform::error_text(result.unsynced_error), ")\n"});
        result.unsynced_dir.clear();
        trouble_ = true;
    }
    if (auto* ready = std::get_if<outcome::Ready>(&result.outcome)) {
        place(job, result, *ready);  // reports through here again if it fails
        return;
    }
    // say() for each outcome: whether the image was counted.
    if (std::visit([&](const auto& what) { return say(job, what); }, result.outcome)) reported(job, result);
}

void Reporter::list_read_error(int err) {
    err_text({"korvint: ", on_err(options_.list), ": read error (", platform::error_text(err), ")\n"});
    trouble_ = true;
}

void Reporter::summary() {
    platform::ReportSection section;
    if (options_.json) {
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
        print_out(json_summary(tally(), options_.check, seconds, status()) + "\n");
    }
    if (status_ != nullptr) {
        status_->finish(tally(), bytes_);
        return;
    }
    if (!options_.keep_going && !options_.check) return;
    std::string line = "korvint: " + std::to_string(succeeded_) + (options_.check ? " ok" : " converted");
    if (options_.lenient) line += " (" + std::to_string(through_libtiff_) + " through libtiff)";
    line += ", " + std::to_string(rejected_) + " rejected, " + std::to_string(not_written_) +
                       (options_.check ? " not writable" : " not written");
    if (options_.update) line += ", " + std::to_string(up_to_date_) + " up to date";
    err_line(line + "\n");
}

bool Reporter::say(const Job& job, const outcome::Checked& checked) {
    const PictureFacts& p = checked.picture;
    std::string line = std::string(on_out(job.name)) + " : ok " + std::to_string(p.width) + " x " +
                       std::to_string(p.height) + ", " + std::to_string(p.bits) + " bits, " +
                       compression_name(p.compression);
    if (!checked.via.empty()) line += " (through libtiff: " + checked.via + ")";
    if (!options_.json) print_out(line + "\n");
    ++succeeded_;
    if (!checked.via.empty()) ++through_libtiff_;
    return true;
}

bool Reporter::say(const Job& job, const outcome::Rejected& rejected) {
    const ShownName name = on_err(job.name);
    err_text({name, " : ", rejected.message(), "\n"});
    // What the file holds, and libtiff's reason, may name it again.
    if (const std::string detail = rejected.shown_detail(); options_.check && !detail.empty())
        err_text({"korvint: ", name, ": ", on_err(detail), "\n"});
    else if (options_.keep_going && !options_.check)
        err_text({"korvint: ", name, ": ", on_err(explanation(job, rejected)), "\n"});
    ++rejected_;
    record_failure(job);
    return true;
}

bool Reporter::say(const Job& job, const outcome::NotWritten& failed) {
    // Under --check, a missing output directory was said once.
    if (!(options_.check && !missing_dir_reason_.empty() && failed.reason == missing_dir_reason_)) {
        // libtiff's lines name the output.
        for (const std::string& line : failed.diagnostics.lines) {
            const std::string_view text(line.data(), line.size() - (line.ends_with('\n') ? 1 : 0));
            err_text({on_err(text), "\n"});
        }
        err_text({"korvint: ", on_err(job.output), ": ", options_.check ? "not writable" : "not written",
                  failed.reason.empty() ? "" : " (", failed.reason, failed.reason.empty() ? "" : ")", "\n"});
    }
    ++not_written_;
    record_failure(job);
    return true;
}

bool Reporter::say(const Job&, const outcome::UpToDate&) {
    ++up_to_date_;
    return true;
}

bool Reporter::say(const Job&, const outcome::Ready&) { return false; }

bool Reporter::say(const Job&, const outcome::Cancelled&) { return false; }

bool Reporter::say(const Job&, const outcome::OutOfMemory&) { return false; }

void Reporter::place(const Job& job, JobResult& result, outcome::Ready& ready) {
    // Sealed by the worker; only the replacing is in list order.
    const OutputFile::Placed c = ready.file.place(options_.sync);
    if (!c.placed) {
        outcome::NotWritten failed{{}, platform::error_text(c.error), std::move(ready.via)};
        if (c.step == OutputFile::Step::rename) failed.diagnostics.add(kOpenModule, job.output + kCannotOpen);
        result.outcome = std::move(failed);
        report(job, result);
        return;
    }
    ++succeeded_;
    if (!ready.via.empty()) ++through_libtiff_;
    report_placing_leftovers(job.output, c);
    bytes_ += ready.bytes_written;
    if (!options_.json) print_out({on_out(job.name), " -> ", on_out(job.output), " \n"});
    reported(job, result);
}

void Reporter::reported(const Job& job, const JobResult& result) {
    if (options_.json) {
        const auto* rejected = std::get_if<outcome::Rejected>(&result.outcome);
        print_out(json_image(job, result, json_status(result),
                             rejected != nullptr ? explanation(job, *rejected) : "", options_.output_prefix) +
                  "\n");
    }
    if (status_ != nullptr) status_->update(tally(), bytes_);
}

const char* Reporter::json_status(const JobResult& result) const {
    return std::visit(Overloaded{
                          [](const outcome::Ready&) { return "converted"; },
                          [](const outcome::Checked&) { return "ok"; },
                          [](const outcome::Rejected&) { return "rejected"; },
                          [&](const outcome::NotWritten&) { return options_.check ? "not_writable" : "not_written"; },
                          [](const outcome::UpToDate&) { return "up_to_date"; },
                          [](const outcome::Cancelled&) { return "cancelled"; },
                          [](const outcome::OutOfMemory&) { return "cancelled"; },
                      },
                      result.outcome);
}

std::string Reporter::explanation(const Job&, const outcome::Rejected& rejected) {
    return explain_rejection(rejected);
}

Tally Reporter::tally() const { return Tally{succeeded_, rejected_, not_written_, up_to_date_, through_libtiff_}; }

void Reporter::print_out(std::initializer_list<std::string_view> pieces) {
    if (stdout_failed_) return;
    platform::ReportSection section;
    bool ok;
    if (status_ != nullptr) {
        ok = status_->print(out_, pieces);
    } else {
        for (std::string_view piece : pieces) std::fwrite(piece.data(), 1, piece.size(), out_);
        ok = std::fflush(out_) == 0 && !std::ferror(out_);
    }
    if (!ok) {
        const int err = errno;
        if (err == EPIPE) platform::end_if_pipe_signal();
        stdout_failed_ = true;
        trouble_ = true;
        err_line(std::string("korvint: standard output: ") + platform::error_text(err) + "\n");
    }
}

void Reporter::err_line(const std::string& line) {
    platform::ReportSection section;
    if (status_ != nullptr) {
        if (!status_->print(err_, {line}) && errno == EPIPE) platform::end_if_pipe_signal();
        return;
    }
    if (std::fputs(line.c_str(), err_) == EOF && errno == EPIPE) platform::end_if_pipe_signal();
}

void Reporter::err_text(std::initializer_list<std::string_view> pieces) {
    platform::ReportSection section;
    if (status_ != nullptr) {
        if (!status_->print(err_, pieces) && errno == EPIPE) platform::end_if_pipe_signal();
        return;
    }
    // A short line in one write, as err_line's, so that it is not torn
    // by another process's lines on the same stderr.
    std::size_t size = 0;
    for (std::string_view piece : pieces) size += piece.size();
    if (size < platform::max_path()) {
        std::string line;
        line.reserve(size);
        for (std::string_view piece : pieces) line += piece;
        if (std::fwrite(line.data(), 1, line.size(), err_) != line.size() && errno == EPIPE)
            platform::end_if_pipe_signal();
        return;
    }
    for (std::string_view piece : pieces)
        if (std::fwrite(piece.data(), 1, piece.size(), err_) != piece.size() && errno == EPIPE)
            platform::end_if_pipe_signal();
}

bool Reporter::cannot_create(int err) {
    err_text({"korvint: ", on_err(*options_.failed_file), ": cannot create (", platform::error_text(err), ")\n"});
    return false;
}

void Reporter::failed_file_error(int err) {
    if (err == EPIPE) platform::end_if_pipe_signal();
    trouble_ = true;
    err_text({"korvint: ", on_err(*options_.failed_file), ": ", platform::error_text(err), "\n"});
}

void Reporter::record_failure(const Job& job) {
    ++failures_;
    const char end = options_.null_names ? '\0' : '\n';
    const std::string_view ending(&end, 1);
    if (failed_stream_ != nullptr) {
        // A line of that stream like any other (the run already ends with
        // status 1): stdout that cannot take it has failed.
        // On a terminal it is shown as any other name there.
        if (failed_stream_ == out_)
            print_out({on_out(job.name), ending});
        else
            err_text({on_err(job.name), ending});
        return;
    }
    if (failed_fd_ == platform::kNoFile || failed_broken_) return;
    // The name and its end in one write, the name not copied.
    platform::ReportSection section;
    platform::Slice pieces[2] = {{job.name.data(), job.name.size()}, {&end, 1}};
    if (const int rc = platform::write_slices(failed_fd_, pieces, 2); rc != 0) {
        failed_broken_ = true;
        failed_file_error(rc);
    }
}

}  // namespace korvint
