// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Streams a transfer reads from or writes to: a file, or a block of memory
// (listings, or whatever a host supplies).

#include <string>

namespace dv {

class TFtpStream {
public:
    virtual ~TFtpStream() = default;
    // Up to n bytes; 0 at the end. Throws FtpServerException on failure.
    virtual long long Read(void* buf, long long n) = 0;
    // All n bytes, or throws.
    virtual void Write(const void* buf, long long n) = 0;
    virtual void Seek(long long position) = 0;
    virtual long long Position() const = 0;
    virtual long long Size() const = 0;
    // The descriptor of a plain file that may be sent without copying, or -1.
    virtual int FileDescriptor() const { return -1; }
};

class TFtpMemoryStream : public TFtpStream {
public:
    long long Read(void* buf, long long n) override;
    void Write(const void* buf, long long n) override;
    void Seek(long long position) override;
    long long Position() const override { return FPosition; }
    long long Size() const override { return static_cast<long long>(FData.size()); }
    std::string& Data() { return FData; }

private:
    std::string FData;
    long long FPosition = 0;
};

class TFtpFileStream : public TFtpStream {
public:
    enum class Mode {
        Read,          // read only
        Create,        // new or truncated, for writing
        WriteExisting, // existing file, for writing
        ReadWrite      // existing file, for reading and writing
    };
    // Throws FtpServerException "Cannot open file "PATH". REASON" (or
    // "Cannot create file ...") when the file cannot be opened.
    TFtpFileStream(const std::string& linuxPath, Mode mode);
    ~TFtpFileStream() override;
    TFtpFileStream(const TFtpFileStream&) = delete;
    TFtpFileStream& operator=(const TFtpFileStream&) = delete;

    long long Read(void* buf, long long n) override;
    void Write(const void* buf, long long n) override;
    void Seek(long long position) override;
    long long Position() const override { return FPosition; }
    long long Size() const override;
    int FileDescriptor() const override { return FFd; }
    // Moves the position on after bytes were sent straight from the descriptor.
    void Advance(long long n) { FPosition += n; }

private:
    int FFd = -1;
    long long FPosition = 0;
};

}  // namespace dv
