// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Where the FTP host shows its log: the main window's "Ftp Server Log" page,
// or a plain line list in tests and in ftp_host.

#include <string>
#include <vector>

class IFtpLogView {
public:
    virtual ~IFtpLogView() = default;
    virtual void Clear() = 0;
    // Replaces the view's content with the whole file (no line limit).
    virtual void LoadFile(const std::string& path) = 0;
    // When limit is not 0 and the view holds more than limit lines, its first
    // line is removed (one only); then line is added at the end.
    virtual void AppendLine(const std::string& line, int limit) = 0;
};

// A view that keeps its lines in memory.
class TFtpLogLines : public IFtpLogView {
public:
    void Clear() override { Lines.clear(); }
    void LoadFile(const std::string& path) override;
    void AppendLine(const std::string& line, int limit) override;
    std::vector<std::string> Lines;
};

// The lines of a log file: split at LF, a CR before it dropped.
std::vector<std::string> ReadLogLines(const std::string& path);
