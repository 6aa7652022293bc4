// SPDX-License-Identifier: GPL-3.0-or-later
#include "net/WSockBuf.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

TBuffer::TBuffer(int Size) { SetCapacity(Size); }

TBuffer::~TBuffer() { delete[] FData; }

void TBuffer::SetCapacity(int Size) {
    // A block is never empty of storage: a size of 0 or less still allocates, with the fixed
    // fallback.
    if (Size <= 0) Size = 1514;
    if (Size == FCapacity && FData) return;
    // No unread bytes: the old block is dropped and any size is taken, even a smaller one, since
    // nothing needs to survive.
    if (FWritePos == FReadPos) {
        delete[] FData;
        FData = new char[Size];
        FCapacity = Size;
        FWritePos = FReadPos = 0;
        return;
    }
    // Checked before allocating, so a refused size leaves the old block and its data untouched;
    // the first WritePos bytes are copied, consumed ones too, so ReadPos stays valid.
    if (Size < FWritePos) throw std::invalid_argument("TBuffer: size below the data held");
    char* block = new char[Size];
    std::memcpy(block, FData, static_cast<std::size_t>(FWritePos));
    delete[] FData;
    FData = block;
    FCapacity = Size;
}

int TBuffer::Append(const void* Data, int Len) {
    // A negative Len also gives 0. Example: capacity 1514, WritePos 1500, Len 100 copies 14.
    int n = std::min(Len, FCapacity - FWritePos);
    if (n <= 0) return 0;
    std::memcpy(FData + FWritePos, Data, static_cast<std::size_t>(n));
    FWritePos += n;
    return n;
}

const char* TBuffer::PeekUnread(int& Len) const {
    Len = FWritePos - FReadPos;
    if (Len <= 0) {
        Len = 0;
        return nullptr;
    }
    return FData + FReadPos;
}

int TBuffer::Consume(int Len) {
    int n = std::min(std::max(Len, 0), FWritePos - FReadPos);
    FReadPos += n;
    // Emptying the block rewinds both positions, so the next Append has the whole capacity again.
    if (FReadPos == FWritePos) FReadPos = FWritePos = 0;
    return n;
}
