/*
 * Carries one output through create, seal and place by handing each step to the platform layer;
 * the pending flag and the open handle together tell the stage, and a failed seal or place ends in
 * discard().
 */
#include <korvint/output_file.h>

#include <cerrno>
#include <utility>

namespace korvint {

OutputFile::OutputFile(OutputFile&& other) noexcept { *this = std::move(other); }

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
    if (this != &other) {
        discard();
        out_ = std::move(other.out_);
        pending_ = other.pending_;
        // Moving may leave a plain handle value behind, so the source is reset; its destructor
        // must not remove the file now owned here.
        other.out_ = platform::Output{};
        other.pending_ = false;
    }
    return *this;
}

int OutputFile::create(const std::string& path) {
    discard();
    const int rc = platform::create_output(path, out_);
    pending_ = rc == 0;
    return rc;
}

OutputFile::Sealed OutputFile::seal(bool sync) {
    Sealed result;
    result.step = platform::seal_output(out_, sync, result.error);
    if (result.step != Step::none) {
        result.ok = false;
        discard();
    }
    return result;
}

OutputFile::Placed OutputFile::place(bool sync) {
    Placed result;
    // Sealed means pending with no open handle.
    if (!pending_ || out_.handle != platform::kNoFile) {
        // Not sealed: nothing may replace the path.
        result.step = Step::close;
        result.error = EBADF;
        discard();
        return result;
    }
    platform::Placed p = platform::place_output(out_, sync);
    if (!p.placed) {
        result.step = Step::rename;
        result.error = p.error;
        discard();
        return result;
    }
    // No discard() here: the temporary has become the file at the path, though error may still be
    // nonzero.
    pending_ = false;
    result.placed = true;
    result.error = p.error;
    result.leftover = std::move(p.leftover);
    result.unsynced_dir = std::move(p.unsynced_dir);
    return result;
}

void OutputFile::discard() noexcept {
    platform::remove_output(out_);
    out_.path.clear();
    pending_ = false;
}

}  // namespace korvint
