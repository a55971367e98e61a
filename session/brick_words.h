// What both downloaders tell a user about states of the brick and of the line that are not the
// link's failures: the same state in the same words, whichever program met it.
#ifndef QUARN_SESSION_BRICK_WORDS_H
#define QUARN_SESSION_BRICK_WORDS_H

#include <cstdint>

// The status a fresh brick's ROM answers a block with (its own transfer-data request has the
// program download's block opcodes): no download in progress, nothing stored. The Quarn firmware
// never gives it, so a program block answered with it met a brick that is back in its ROM.
constexpr std::uint8_t ROM_NOTHING_STORED = 6;

// The state, and its likely cause, as both programs name it: "the brick answers as a fresh brick's
// ROM" and "most often to low batteries".
extern const char* const BRICK_ANSWERS_AS_ROM;
extern const char* const MOST_OFTEN_LOW_BATTERIES;

// What another conversation heard on the line (RCX_OTHER_CONVERSATION through every attempt)
// means, and what to do: "another tower is sending within range: ...".
extern const char* const ANOTHER_TOWER_SENDING;

#endif  // QUARN_SESSION_BRICK_WORDS_H
