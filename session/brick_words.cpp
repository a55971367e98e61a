/*
 * Defines the shared wording for states of the brick and the line as plain constants, without
 * closing newlines.
 */
#include "session/brick_words.h"

const char* const BRICK_ANSWERS_AS_ROM = "the brick answers as a fresh brick's ROM";
const char* const MOST_OFTEN_LOW_BATTERIES = "most often to low batteries";
const char* const ANOTHER_TOWER_SENDING =
    "another tower is sending within range: move the towers apart, or wait until the other "
    "download is done, and try again";
