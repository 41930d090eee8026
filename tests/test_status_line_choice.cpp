// Whether a run draws the status line: --progress=never and always decide
// alone; auto draws it only on a terminal that acts on its escape
// sequences (a Windows console that refuses virtual-terminal processing
// would show them as text and pieces of earlier lines).
#include <gtest/gtest.h>

#include "plan.h"

namespace {

TEST(StatusLineChoice, AutoNeedsATerminalThatTakesEscapes) {
    using P = korvint::Options::Progress;
    struct Case {
        P progress;
        bool takes_escapes;
        bool drawn;
    };
    for (const Case& c : {Case{P::automatic, true, true}, Case{P::automatic, false, false}, Case{P::never, true, false},
                          Case{P::never, false, false}, Case{P::always, false, true}, Case{P::always, true, true}}) {
        SCOPED_TRACE(static_cast<int>(c.progress));
        SCOPED_TRACE(c.takes_escapes);
        EXPECT_EQ(korvint::status_line_wanted(c.progress, c.takes_escapes), c.drawn);
    }
}

}  // namespace
