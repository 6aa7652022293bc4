// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/FtpLogView.h"

#include <fstream>
#include <sstream>

// A file that cannot be opened leaves the stream failed, so the loop never runs and an empty list
// comes back. Binary mode keeps any CR, which the loop then strips.
std::vector<std::string> ReadLogLines(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

void TFtpLogLines::LoadFile(const std::string& path) { Lines = ReadLogLines(path); }

void TFtpLogLines::AppendLine(const std::string& line, int limit) {
    if (limit != 0 && static_cast<long>(Lines.size()) > limit) Lines.erase(Lines.begin());
    Lines.push_back(line);
}
