/*
 * Builds the stub's bytes into the program, their count following the list.
 */
#include "firmware/fast_stub.h"

const std::uint8_t FAST_STUB[] = {
#include "firmware/fast_stub_bytes.inc"
};
const std::size_t FAST_STUB_SIZE = sizeof(FAST_STUB);
