// Putting a fresh brick's ROM on its fast line: the fast-mode stub goes in the normal way, the ROM
// runs it at the unlock, and from then on the ROM's own download code talks at 4800 baud in plain
// frames until the brick is switched off and on.
#ifndef QUARN_FIRMWARE_FAST_MODE_H
#define QUARN_FIRMWARE_FAST_MODE_H

#include "firmware/rom_download.h"
#include "firmware/rom_protocol.h"
#include "firmware/srec.h"

// The stub as the ROM takes it: its bytes from 0x8000 and its entry.
FirmwareImage fast_stub_image();

// Sends the stub to the brick behind `link`, which reported `had`: deletes an old firmware,
// starts the download, sends the stub's one block (numbered 0) and unlocks it, then puts the port
// on the fast line and pings the ROM there. Returns what the brick holds now (no firmware), with
// `link` fast. Where the stub cannot serve, says why in one line on standard error and returns
// `had` with `link` as it was, for the normal download: a port that cannot change its speed (the
// USB tower's kernel node), a ROM other than 3.1, a ROM that did not take the stub and still talks
// on the slow line. A failure once the stub is on its way ends the process with one line that
// says the brick may be left at 4800 baud.
BrickVersions send_fast_stub(const char* progname, RomLink& link, const BrickVersions& had);

#endif  // QUARN_FIRMWARE_FAST_MODE_H
