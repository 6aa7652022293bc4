// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/EntryKeys.h"

namespace dv {

// A line without any BEL gives one field holding the whole line, and an empty line gives one empty
// field. A BEL at the end adds an empty last field, so "a" followed by BEL yields "a" and "".
std::vector<std::string> SplitListLine(const std::string& line) {
    std::vector<std::string> fields;
    std::string::size_type start = 0;
    for (;;) {
        std::string::size_type bel = line.find(ListFieldSeparator, start);
        if (bel == std::string::npos) {
            fields.push_back(line.substr(start));
            return fields;
        }
        fields.push_back(line.substr(start, bel - start));
        start = bel + 1;
    }
}

std::string ListField(const std::vector<std::string>& fields, std::size_t i) {
    return i < fields.size() ? fields[i] : std::string();
}

std::vector<std::string> EnabledPhones(const std::vector<std::string>& phoneListLines) {
    std::vector<std::string> phones;
    for (const std::string& line : phoneListLines) {
        std::vector<std::string> fields = SplitListLine(line);
        // A line that has only a number, with no mark field, counts as enabled, because ListField
        // turns the missing field into an empty string, which is not "-".
        if (ListField(fields, 1) != "-") phones.push_back(ListField(fields, 0));
    }
    return phones;
}

}  // namespace dv
