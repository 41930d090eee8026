#include "failed_list.h"

#include <cerrno>
#include <string_view>

#include "paths.h"

namespace korvint {

FailedList::FailedList(const std::optional<std::string>& name, bool null_names, bool sync, Console& console,
                       bool append)
    : name_(name), null_names_(null_names), sync_(sync), append_(append), console_(console) {}

FailedList::~FailedList() {
    // A temporary file closes with its OutputFile.
    if (fd_ != platform::kNoFile && !file_.is_pending()) platform::close_file(fd_);
}

bool FailedList::open() {
    if (!name_) return true;
    const std::string& name = *name_;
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
    for (std::FILE* stream : {console_.out_stream(), console_.err_stream()}) {
        if (st.error == 0 && platform::names_stream(name.c_str(), stream)) {
            stream_ = stream;
            return true;
        }
    }
    if (st.error == 0 && st.kind != platform::FileKind::regular) {
        // A device or a pipe (/dev/stdout, say) holds nothing to keep:
        // written as the failures come.
        int error = 0;
        fd_ = platform::open_existing_for_writing(name.c_str(), error);
        if (fd_ == platform::kNoFile) return cannot_create(error);
        // The status line's terminal by another name (/dev/tty): the names
        // are stderr's lines there, above the status line, not over it.
        if (console_.has_status_line() && platform::same_terminal(fd_, console_.err_stream())) {
            platform::close_file(fd_);  // nothing written
            fd_ = platform::kNoFile;
            stream_ = console_.err_stream();
        }
        return true;
    }
    // Written through symbolic links, to the file they lead to.
    const std::string target = resolve_links(name);
    if (append_) {
        int error = 0;
        fd_ = platform::open_for_append(target.c_str(), error);
        return fd_ != platform::kNoFile || cannot_create(error);
    }
    if (const int rc = file_.create(target); rc != 0) return cannot_create(rc);
    fd_ = file_.handle();
    return true;
}

void FailedList::record(const std::string& image) {
    const char end = null_names_ ? '\0' : '\n';
    const std::string_view ending(&end, 1);
    if (stream_ != nullptr) {
        // A line of that stream like any other (the run already ends with
        // status 1): stdout that cannot take it has failed.
        // On a terminal it is shown as any other name there.
        if (stream_ == console_.out_stream())
            console_.out({console_.on_out(image), ending});
        else
            console_.err({console_.on_err(image), ending});
        return;
    }
    if (fd_ == platform::kNoFile || broken_) return;
    // The name and its end in one write, the name not copied.
    platform::ReportSection section;
    platform::Slice pieces[2] = {{image.data(), image.size()}, {&end, 1}};
    if (const int rc = platform::write_slices(fd_, pieces, 2); rc != 0) {
        broken_ = true;
        error(rc);
    }
}

OutputFile::Placed FailedList::close() {
    if (fd_ == platform::kNoFile) return {};
    if (!file_.is_pending()) {
        const platform::FileHandle fd = fd_;
        fd_ = platform::kNoFile;
        if (const int rc = platform::close_written(fd); rc != 0) error(rc);
        return {};
    }
    fd_ = platform::kNoFile;
    if (broken_) {
        file_.discard();  // FILE keeps what it held
        return {};
    }
    const OutputFile::Sealed sealed = file_.seal(sync_);
    if (!sealed.ok) {
        error(sealed.error);
        return {};
    }
    OutputFile::Placed placed = file_.place(sync_);
    if (!placed.placed) {
        error(placed.error);
        return {};
    }
    return placed;
}

bool FailedList::cannot_create(int err) {
    console_.err({"korvint: ", console_.on_err(*name_), ": cannot create (", platform::error_text(err), ")\n"});
    return false;
}

void FailedList::error(int err) {
    if (err == EPIPE) platform::end_if_pipe_signal();
    failed_ = true;
    console_.err({"korvint: ", console_.on_err(*name_), ": ", platform::error_text(err), "\n"});
}

}  // namespace korvint
