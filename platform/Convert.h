// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Text <-> number conversions that settings rely on: stored integers are read
// as "0" followed by the stored text, so a missing key reads as 0.

#include <stdexcept>
#include <string>

namespace dv {

class EConvertError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Whole text as a 32-bit integer (decimal, or hexadecimal after "$" or "0x");
// throws EConvertError "'TEXT' is not a valid integer value".
int StrToInt(const std::string& text);
bool TryStrToInt(const std::string& text, int& value);
// Whole text as a double with "." as decimal separator;
// throws EConvertError "'TEXT' is not a valid floating point value".
double StrToFloat(const std::string& text);
bool TryStrToFloat(const std::string& text, double& value);

// Reads a stored setting: "0" + text, so "" is 0 and "12" is 12.
inline int StoredInt(const std::string& text) { return StrToInt("0" + text); }
inline double StoredFloat(const std::string& text) { return StrToFloat("0" + text); }

// General format with up to 15 significant digits and "." as separator:
// 1/24 is "0.0416666666666667", 1e20 is "1E20", 1e-7 is "1E-7".
std::string FloatToStr(double value);
std::string IntToStr(long long value);

}  // namespace dv
