// The receive that sendrecv makes: it knows the request it waits on, so that another host's
// request heard in the meantime tells of another conversation. Not part of the link's interface:
// only the tower folder includes it.
#ifndef QUARN_TOWER_RECEIVE_H
#define QUARN_TOWER_RECEIVE_H

#include "tower/rcx_comm.h"

// recv_reply (port_common.h) for the reply to `req` (`len` payload bytes; null: none known) whose
// first payload byte is `first`. A request frame in complement framing that is not `req`, heard
// before the answer, makes it read on until the line falls silent (within what the receive may
// take otherwise) and return RCX_OTHER_CONVERSATION. A header that lost its 0x55 is looked for only
// at the start, or after a pause of at least 30 ms that followed the last whole header.
RcxStatus recv_request_reply(TowerHandle port, const unsigned char* req, int len,
                             unsigned char* buf, int capacity, int timeout_ms, int complement,
                             int first);

#endif  // QUARN_TOWER_RECEIVE_H
