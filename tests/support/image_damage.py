"""Damage in each region of a signed image and truncation at each boundary,
as a table of what flashvet answers: the device's verifier and flashsign's
offline verify are both checked against it.
"""

HEADER_LENGTH, LENGTH, EXTRA = 70000, 200000, 1000
IN_PARTITION = LENGTH - HEADER_LENGTH  # image bytes held by the partition
SIG = 256  # a 2048-bit key's signature
TRAILER = 32

MTD = "start to read mtd\n"
OUTCOMES = {
    "ok": (0, MTD),
    "magic": (234, "Invalid image block\n"),
    "model 71": (234, "model (71, TM05) doesnot exist\nModel mismatch\n"),
    "crc": (234, "Image checksum is invalid\n"),
    "short": (234, "File too short while required CRC length too long\n"
                   "Image checksum is invalid\n"),
    "verify": (234, MTD + "error EVP_VerifyFinal\nImage verify failed, not formal image\n"),
    "sign len": (234, "sign_info len is invalid\n"),
    "short read": (251, ""),
}

# (region, piece, offset, bits flipped, outcome as damaged, outcome with crc fixed)
FLIPS = [
    ("magic", "header", 0, 0x01, "magic", "magic"),
    ("image_length +1", "header", 4, 0x01, "crc", "verify"),
    ("image_length +8 MiB", "header", 6, 0x80, "short", "short"),
    ("crc low byte", "header", 8, 0x01, "crc", "ok"),
    ("crc high byte", "header", 11, 0x80, "crc", "ok"),
    ("image_type", "header", 12, 0x01, "crc", "verify"),
    ("model_id", "header", 14, 0x01, "model 71", "model 71"),
    ("header rest first", "header", 16, 0xFF, "crc", "verify"),
    ("header rest last", "header", 143, 0xFF, "crc", "verify"),
    ("header file after header", "header", 144, 0xFF, "crc", "verify"),
    ("header file second block", "header", 65536, 0xFF, "crc", "verify"),
    ("header file last byte", "header", HEADER_LENGTH - 1, 0xFF, "crc", "verify"),
    ("partition first byte", "partition", 0, 0xFF, "crc", "verify"),
    ("partition second block", "partition", 65536, 0xFF, "crc", "verify"),
    ("partition last image byte", "partition", IN_PARTITION - 1, 0xFF, "crc", "verify"),
    ("partition after the image", "partition", IN_PARTITION, 0xFF, "ok", "ok"),
    ("partition end", "partition", IN_PARTITION + EXTRA - 1, 0xFF, "ok", "ok"),
    ("signature length to 0", "sign", 1, 0x01, "crc", "verify"),
    ("signature length huge", "sign", 3, 0x80, "crc", "sign len"),
    ("sign_info rest first", "sign", 4, 0xFF, "crc", "ok"),
    ("sign_info rest last", "sign", 15, 0xFF, "crc", "ok"),
    ("signature first", "sign", 16, 0x01, "crc", "verify"),
    ("signature last", "sign", 16 + SIG - 1, 0x01, "crc", "verify"),
    ("after the signature", "sign", 16 + SIG, 0xFF, "crc", "ok"),
    ("sign file end", "sign", 16 + SIG + TRAILER - 1, 0xFF, "crc", "ok"),
]

# (boundary, piece, new length, outcome as cut, outcome with crc fixed)
CUTS = [
    ("header below 144", "header", 143, "short read", "short read"),
    ("header at 144", "header", 144, "short", "short"),
    ("header one short", "header", HEADER_LENGTH - 1, "crc", "verify"),
    ("partition empty", "partition", 0, "short", "short"),
    ("partition one short of the image", "partition", IN_PARTITION - 1, "short", "short"),
    ("partition at the image end", "partition", IN_PARTITION, "ok", "ok"),
    ("sign file empty", "sign", 0, "crc", "short read"),
    ("sign_info cut", "sign", 15, "crc", "short read"),
    ("sign_info only", "sign", 16, "crc", "short read"),
    ("signature cut", "sign", 16 + SIG - 1, "crc", "short read"),
    ("trailer dropped", "sign", 16 + SIG, "crc", "ok"),
]
