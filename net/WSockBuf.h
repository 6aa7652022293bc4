// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// One block of a socket's send queue: bytes are appended at WritePos and taken
// out at ReadPos; a block emptied completely starts again at 0.

#include <cstddef>

class TBuffer {
public:
    // A size of 0 or less means 1514.
    explicit TBuffer(int Size);
    ~TBuffer();
    TBuffer(const TBuffer&) = delete;
    TBuffer& operator=(const TBuffer&) = delete;

    int Capacity() const { return FCapacity; }
    // An empty buffer gets a fresh block; one holding data keeps its first
    // WritePos bytes and refuses (std::invalid_argument) a size below them.
    void SetCapacity(int Size);

    int WritePos() const { return FWritePos; }
    int ReadPos() const { return FReadPos; }
    int UnreadCount() const { return FWritePos - FReadPos; }
    const char* Data() const { return FData; }

    // Copies what fits after WritePos; returns the number copied (0 when full).
    int Append(const void* Data, int Len);
    // The unread bytes and their count, or nullptr and 0 when there are none.
    const char* PeekUnread(int& Len) const;
    // Takes up to Len unread bytes out; returns how many.
    int Consume(int Len);

private:
    char* FData = nullptr;
    int FCapacity = 0;
    int FWritePos = 0;
    int FReadPos = 0;
};
