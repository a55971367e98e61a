; The fast-mode stub. The ROM calls it once it is unlocked; it leaves the ROM's own download
; code talking at 4800 baud without complements, and returns. ROM 3.1's addresses.
;
; The ROM's start-up of its timer and handlers comes first, because it also puts the serial
; port back to 2400 baud, odd parity and complements: anything set before it would be undone.
; The serial mode register is left alone, so the line keeps odd parity and both towers serve.
; ROM routines take their first argument in r6 and the rest on the stack; the caller drops them.
; The ROM keeps its states at 0xee5e and 0xef06 in bytes.

	.text
	.global	_start
_start:
	push	r6			; the ROM's register, given back at the end

	mov.w	#15,r6			; the power-off timer, in minutes: it lies in the record the
	mov.w	r6,@0xee80:16		; timer start-up is handed, which must not find it unset
	mov.w	#0xee64,r6		; the timer start-up: its record in r6, 0xee64 on the stack
	push	r6
	mov.w	#0xee74,r6
	jsr	@0x3b9a:16
	adds	#2,r7
	mov.w	#0xee5e,r6		; the handlers' start-up: the ROM's state record in r6
	jsr	@0x0688:16

	mov.b	#103,r6l		; BRR: 16 MHz / (32 * 104) = 4807.7 baud
	mov.b	r6l,@0xd9:8
	sub.b	r6l,r6l			; the ROM's complement flag: plain frames from now on
	mov.b	r6l,@0xef51:16
	mov.b	#2,r6l			; the download state: waiting for a message, no start-up beeps
	mov.b	r6l,@0xef06:16
	mov.b	#13,r6l			; the main loop's state: running
	mov.b	r6l,@0xee5e:16

	pop	r6
	rts

	; The ROM unlocks only an image that holds this. The NUL ends it for the ROM's compare,
	; which may otherwise run on into whatever follows.
	.asciz	"Do you byte, when I knock?"
