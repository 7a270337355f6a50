#!/usr/bin/python3
"""pyserial's rfc2217:// client against a vortcom RFC 2217 server whose port has the loopback plug
(transmit to receive, RTS to CTS, DTR to DSR and CD).

    rfc2217_client.py URL CHECK

Runs one check and exits 0 when it held, 1 with the reason on stderr when not.
"""
import random
import socket
import sys
import time
import urllib.parse

import serial

URL = sys.argv[1]
LIMIT = 10.0  # seconds: generous on a loaded machine


def fail(text):
    sys.stderr.write("FAILED: %s\n" % text)
    sys.exit(1)


def expect(condition, text):
    if not condition:
        fail(text)


def open_port(**settings):
    settings.setdefault("timeout", LIMIT)
    return serial.serial_for_url(URL, **settings)


def wait_until(predicate, text, limit=LIMIT):
    end = time.monotonic() + limit
    while not predicate():
        if time.monotonic() > end:
            fail(text)
        time.sleep(0.01)


def read_exactly(port, n):
    got = bytearray()
    end = time.monotonic() + LIMIT
    while len(got) < n and time.monotonic() < end:
        got += port.read(n - len(got))
    return bytes(got)


def refused(change, what):
    try:
        change()
    except (serial.SerialException, ValueError, OSError):
        return
    fail(what + " was reported as taken")


def check_settings():
    with open_port(baudrate=9600) as port:
        # Every answer must carry the value asked for, or pyserial raises.
        for baud in (300, 9600, 115200, 161280, 921600, 3000000, 6000000, 9600):
            port.baudrate = baud
        for bytesize in (serial.SEVENBITS, serial.SIXBITS, serial.FIVEBITS, serial.EIGHTBITS):
            port.bytesize = bytesize
        for parity in (serial.PARITY_EVEN, serial.PARITY_ODD, serial.PARITY_MARK, serial.PARITY_SPACE,
                       serial.PARITY_NONE):
            port.parity = parity
        port.stopbits = serial.STOPBITS_TWO
        port.stopbits = serial.STOPBITS_ONE
        port.bytesize = serial.FIVEBITS
        port.stopbits = serial.STOPBITS_ONE_POINT_FIVE
        port.stopbits = serial.STOPBITS_ONE
        port.bytesize = serial.EIGHTBITS
        # The port has no 1.5 stop bits with eight data bits: the answer says what it kept, and
        # pyserial refuses the change.
        refused(lambda: setattr(port, "stopbits", serial.STOPBITS_ONE_POINT_FIVE), "1.5 stop bits with 8 data bits")
        port.stopbits = serial.STOPBITS_ONE
        # A rate the port has not: refused the same way.
        refused(lambda: setattr(port, "baudrate", 31250), "31250 baud")
    with open_port(baudrate=115200) as port:
        port.xonxoff = True
        port.xonxoff = False
        port.rtscts = True
        port.rtscts = False


def loop_data(port, data):
    port.reset_input_buffer()
    port.write(data)
    got = read_exactly(port, len(data))
    expect(got == data, "sent %d bytes, got %d back%s" % (len(data), len(got),
                                                          "" if len(got) != len(data) else " (different)"))


def check_data():
    with open_port(baudrate=115200) as port:
        loop_data(port, bytes(range(256)) * 4 + b"\xff" * 64 + b"\r\x00\r\n")
        rnd = random.Random(1)
        loop_data(port, bytes(rnd.randrange(256) for _ in range(4096)))
    with open_port(baudrate=115200, rtscts=True) as port:
        loop_data(port, bytes(rnd.randrange(256) for _ in range(4096)))
    with open_port(baudrate=115200, xonxoff=True) as port:
        # With XON/XOFF on, 0x11 and 0x13 are the flow characters: send everything else.
        data = bytes(b for b in (rnd.randrange(256) for _ in range(4096)) if b not in (0x11, 0x13))
        loop_data(port, data)


def check_modem_lines():
    with open_port(baudrate=115200) as port:
        for dtr, rts in ((False, True), (True, True), (True, False), (False, False), (True, True)):
            port.dtr = dtr
            port.rts = rts
            wait_until(lambda: port.dsr == dtr and port.cd == dtr and port.cts == rts,
                       "DTR %s RTS %s: DSR %s CD %s CTS %s" % (dtr, rts, port.dsr, port.cd, port.cts))
        expect(not port.ri, "RI is on")


def check_break():
    with open_port(baudrate=115200) as port:
        port.send_break(0.05)
        port.break_condition = True
        port.break_condition = False
        loop_data(port, b"after the break")


def check_purge():
    with open_port(baudrate=9600) as port:
        port.write(b"x" * 2000)  # two seconds on the line
        port.reset_output_buffer()
        # What the chip had already taken still goes out (a fraction of a second) and comes back.
        time.sleep(1.0)
        expect(port.in_waiting < 1000, "%d bytes came back though the transmit buffer was purged" % port.in_waiting)
        port.reset_input_buffer()
        time.sleep(0.5)
        expect(port.in_waiting == 0, "%d bytes came back after both buffers were purged" % port.in_waiting)
        loop_data(port, b"clean")


def check_timeouts():
    with open_port(baudrate=9600, timeout=0.2) as port:
        start = time.monotonic()
        got = port.read(10)
        waited = time.monotonic() - start
        expect(got == b"", "read %r from a quiet line" % got)
        expect(waited >= 0.15, "a read with a 0.2 s time-out returned after %.3f s" % waited)
        port.timeout = LIMIT
        loop_data(port, b"0123456789abcdef")  # 16 bytes at 9600
        port.timeout = 0
        expect(port.read(5) == b"", "a non-blocking read found data")


def check_reconnect():
    for i in range(5):
        with open_port(baudrate=115200) as port:
            loop_data(port, ("round %d" % i).encode())


def check_second_client_refused():
    with open_port(baudrate=115200) as port:
        parts = urllib.parse.urlsplit(URL)
        with socket.create_connection((parts.hostname, parts.port), timeout=LIMIT) as raw:
            line = b""
            while not line.endswith(b"\n"):
                chunk = raw.recv(256)
                if not chunk:
                    break
                line += chunk
            expect(b"in use by another client" in line, "the second connection got %r" % line)
            expect(raw.recv(256) == b"", "the second connection stayed open")
        refused(lambda: serial.serial_for_url(URL, timeout=1).close(), "a second pyserial client")
        loop_data(port, b"still mine")


CHECKS = {name[len("check_"):]: f for name, f in globals().items() if name.startswith("check_")}

if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[2] not in CHECKS:
        sys.stderr.write("usage: rfc2217_client.py URL {%s}\n" % ",".join(CHECKS))
        sys.exit(2)
    CHECKS[sys.argv[2]]()
    print("ok", sys.argv[2])
