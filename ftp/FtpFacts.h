// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Machine listings (MLSD and MLST): an entry's facts as "name=value;" pairs
// with UTC times, so clients need not parse the "ls -l" shape.

#include <string>

namespace dv {

// The facts offered, as bits of a selection.
enum FtpFact : unsigned {
    kFactType = 1u << 0,
    kFactSize = 1u << 1,
    kFactModify = 1u << 2,
    kFactPerm = 1u << 3,
    kFactUnique = 1u << 4,
};
constexpr unsigned kAllFacts = kFactType | kFactSize | kFactModify | kFactPerm | kFactUnique;

// FEAT's line: every fact, the selected ones marked with "*".
std::string FactsFeature(unsigned selected);
// OPTS MLST's list ("type;size;" in any case, unknown names ignored).
unsigned ParseFactSelection(const std::string& list);
// The selected facts' names as OPTS MLST confirms them ("type;size;").
std::string FactNames(unsigned selected);

// The facts of the entry at linuxPath, without the name; empty when it is
// gone. Cdir marks the directory being listed. Follow reads a link's target
// (else the link itself); without MayChange the session may change nothing,
// and perm says so.
std::string EntryFacts(const std::string& linuxPath, unsigned selected, bool cdir = false, bool mayChange = true,
                       bool follow = true);

}  // namespace dv
