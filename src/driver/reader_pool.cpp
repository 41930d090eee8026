#include "reader_pool.h"

#include <algorithm>
#include <new>
#include <stdexcept>

namespace korvint {

void ReaderPool::allow(bool allowed) noexcept {
    allowed_ = allowed;
    if (allowed) return;
    close();
    strict_.clear();
    lenient_.clear();
}

void ReaderPool::serve(const ImageReader& first) noexcept {
    kind_ = Kind::strict;
    first_ = &first;
}

void ReaderPool::serve(platform::FileHandle file, const char* name, std::uint32_t width, std::uint32_t page) noexcept {
    kind_ = Kind::lenient;
    file_ = file;
    name_ = name;
    width_ = width;
    page_ = page;
}

void ReaderPool::serve_stack(std::span<const PageShape> pages, const PlaneRun* planes, const char* name) noexcept {
    pages_ = pages;
    planes_ = planes;
    name_ = name;
}

void check_planned_unit(const ImageReader& reader, const PageShape& page, const char* name) {
    // The plan came from the same directory: only a file rewritten while
    // it is read can differ.
    if (reader.rows_per_strip() != page.unit)
        throw ReadError(name, ReadError::Message::read_failed, "the file changed while it was read");
}

void ReaderPool::to_page(std::size_t helper, std::uint32_t page) {
    if (kind_ != Kind::strict || page >= pages_.size() || page <= on_page_[helper])
        throw std::logic_error("ReaderPool: to_page outside a stack served whole, or backwards");
    ImageReader& reader = strict_[helper]->reader;
    if (planes_ != nullptr) {
        reader.open_plane(*planes_, page, false);
    } else {
        // Through every page between: each directory names the next.
        for (std::uint32_t at = on_page_[helper]; at < page; ++at) reader.open_next_page(false);
    }
    on_page_[helper] = page;
    reader.begin_rows();
    check_planned_unit(reader, pages_[page], name_);
}

RowSource* ReaderPool::open_for_pump() {
    if (kind_ != Kind::strict || pages_.empty() || for_pump_) return nullptr;
    try {
        // Past the helpers', so that their readers and pages keep their places.
        RowSource* own = open_strict(open_.size());
        on_page_.push_back(0);
        for_pump_ = true;
        return own;
    } catch (const ReadError&) {
    } catch (const std::bad_alloc&) {
    }
    return nullptr;
}

RowSource* ReaderPool::open_strict(std::size_t i) {
    if (i == strict_.size()) strict_.push_back(std::make_unique<Strict>());
    Strict& s = *strict_[i];
    s.reader.set_scale(scale_);
    s.reader.open_same(*first_, false);
    s.reader.begin_rows();
    return &s.rows;
}

RowSource* ReaderPool::open_lenient(std::size_t i) {
    if (i == lenient_.size()) lenient_.push_back(std::make_unique<Lenient>());
    Lenient& l = *lenient_[i];
    l.reader.set_scale(scale_);
    l.reader.look(file_, name_, page_);
    l.reader.begin_rows();
    l.rows.set_width(width_);
    return &l.rows;
}

std::span<RowSource* const> ReaderPool::open(std::size_t wanted) {
    if (!allowed() || kind_ == Kind::none || !open_.empty()) return {};
    // At most one helper a core: grown as they open, not reserved for all
    // that are wanted (a large stack has a chunk for every few hundred KiB).
    on_page_.clear();
    while (open_.size() < wanted && cores_->try_take()) {
        ++cores_taken_;
        try {
            RowSource* helper = kind_ == Kind::strict ? open_strict(open_.size()) : open_lenient(open_.size());
            on_page_.push_back(0);
            open_.push_back(helper);
            continue;
        } catch (const ReadError&) {
        } catch (const LenientError&) {
        } catch (const std::bad_alloc&) {
            // No memory for another reader: those opened do the work.
        }
        break;
    }
    return open_;
}

void ReaderPool::close(Keep keep) noexcept {
    open_.clear();
    for_pump_ = false;
    // Those beyond the first of each kind go (their destructors close them);
    // the rest are closed, a reader that failed to open among them.
    if (keep == Keep::one_of_each) {
        if (strict_.size() > 1) strict_.resize(1);
        if (lenient_.size() > 1) lenient_.resize(1);
    }
    for (auto& s : strict_) s->reader.close();
    for (auto& l : lenient_) l->reader.close();
    for (; cores_taken_ > 0; --cores_taken_) cores_->give_back();
    kind_ = Kind::none;
    first_ = nullptr;
    file_ = platform::kNoFile;
    pages_ = {};
    planes_ = nullptr;
}

}  // namespace korvint
