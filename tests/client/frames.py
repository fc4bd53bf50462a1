#!/usr/bin/python3
"""IEEE 802.15.4 frames built with scapy's 802.15.4 layers, for the capture tests.

Prints one frame a line: a name, a blank, and the frame (FCS included) in hex.
"""
from scapy.all import raw
from scapy.layers.dot15d4 import (Dot15d4AuxSecurityHeader, Dot15d4Beacon, Dot15d4Cmd, Dot15d4CmdAssocReq,
                                  Dot15d4Data, Dot15d4FCS)


def data(**fcf):
    return Dot15d4FCS(fcf_frametype=1, fcf_destaddrmode=2, fcf_srcaddrmode=2, **fcf)


FRAMES = {
    "intra-pan-data": data(fcf_panidcompress=1, seqnum=5)
    / Dot15d4Data(dest_panid=0x1234, dest_addr=0xFFFF, src_addr=0x0001) / b"hi",
    "data-ack-request-pending": data(fcf_ackreq=1, fcf_pending=1, seqnum=6)
    / Dot15d4Data(dest_panid=0x1234, dest_addr=0x0030, src_panid=0x4321, src_addr=0x0002) / b"\x01\x02\x03",
    "data-extended-to-short": Dot15d4FCS(fcf_frametype=1, fcf_destaddrmode=2, fcf_srcaddrmode=3, fcf_panidcompress=1,
                                         seqnum=7)
    / Dot15d4Data(dest_panid=0x1234, dest_addr=0x0030, src_addr=0x0102030405060708) / b"\xaa\xbb",
    "ack": Dot15d4FCS(fcf_frametype=2, seqnum=9),
    "ack-frame-pending": Dot15d4FCS(fcf_frametype=2, fcf_pending=1, seqnum=10),
    "beacon": Dot15d4FCS(fcf_frametype=0, fcf_srcaddrmode=2, fcf_destaddrmode=0, seqnum=1)
    / Dot15d4Beacon(src_panid=0x1234, src_addr=0x0000, sf_beaconorder=15, sf_sforder=15, sf_pancoord=1,
                    sf_assocpermit=1, pa_num_short=1, pa_short_addresses=[0x0042]) / b"bpl",
    "command-data-request": Dot15d4FCS(fcf_frametype=3, fcf_ackreq=1, fcf_destaddrmode=2, fcf_srcaddrmode=3,
                                       fcf_panidcompress=1, seqnum=3)
    / Dot15d4Cmd(dest_panid=0x1234, dest_addr=0x0000, src_addr=0x0102030405060708, cmd_id=4),
    "command-association-request": Dot15d4FCS(fcf_frametype=3, fcf_ackreq=1, fcf_destaddrmode=2, fcf_srcaddrmode=3,
                                              seqnum=4)
    / Dot15d4Cmd(dest_panid=0x1234, dest_addr=0x0000, src_panid=0xFFFF, src_addr=0x1112131415161718, cmd_id=1)
    / Dot15d4CmdAssocReq(allocate_address=1, receiver_on_when_idle=1),
    "secured-data-2006": Dot15d4FCS(fcf_frametype=1, fcf_security=True, fcf_framever=1, fcf_panidcompress=1,
                                    fcf_destaddrmode=2, fcf_srcaddrmode=2, seqnum=8)
    / Dot15d4Data(dest_panid=0x1234, dest_addr=0xFFFF, src_addr=0x0001,
                  aux_sec_header=Dot15d4AuxSecurityHeader(sec_sc_seclevel=5, sec_sc_keyidmode=1,
                                                          sec_framecounter=0x01020304, sec_keyid_keyindex=7))
    / b"\x10\x20\x30\x40\x50\x60\x70\x80",
}

for name, frame in FRAMES.items():
    print(name, raw(frame).hex())
