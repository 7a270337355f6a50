#!/usr/bin/env python3
"""A pyserial program on the PTY link of a port with a loopback plug.

Usage: pty_pyserial.py LINK

Opens the tty at 115200 with RTS/CTS, sends 4 KiB and reads it back, then switches to 230400
with two stop bits and XON/XOFF and sends a line through again.  Prints "ok" on success, or
what went wrong, and exits 0 or 1.
"""
import os
import sys

import serial


def round_trip(port, data):
    port.reset_input_buffer()
    port.write(data)
    got = port.read(len(data))
    if got != data:
        raise RuntimeError("sent %d bytes, read back %d, %s" % (len(data), len(got),
                                                               "same" if data.startswith(got) else "different"))


def main():
    port = serial.Serial(sys.argv[1], 115200, rtscts=True, timeout=10)
    try:
        round_trip(port, os.urandom(4096))
        port.baudrate = 230400
        port.stopbits = serial.STOPBITS_TWO
        port.rtscts = False
        port.xonxoff = True
        round_trip(port, b"through the plug at 230400\n")
    finally:
        port.close()
    print("ok")


if __name__ == "__main__":
    try:
        main()
    except Exception as e:  # the test prints it
        print("failed: %s" % e)
        sys.exit(1)
