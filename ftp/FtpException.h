// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The FTP server's two exception classes. Their messages become reply lines.

#include <stdexcept>
#include <string>

namespace dv {

class FtpServerException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class EFtpCtrlSocketException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace dv
