#!/usr/bin/python3
"""Makes the small media files that the attribute tests read, into DIR:
pictures with and without metadata (Pillow, the exiv2 command, and a HEIF
container and a QuickTime movie header laid out here), and MP3, FLAC, Ogg
Vorbis and Opus files with tags (lame, flac, oggenc, opusenc, mutagen) and
an MP4 container with tags alone. Every
value is one that a test checks. Usage: make_media.py DIR"""
import os
import struct
import subprocess
import sys
import wave

from PIL import Image
from mutagen.flac import FLAC
from mutagen.id3 import ID3, TALB, TCON, TDRC, TIT2, TPE1, TPE2, TRCK
from mutagen.mp4 import MP4
from mutagen.oggopus import OggOpus
from mutagen.oggvorbis import OggVorbis


def run(*argv):
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.PIPE)


def exiv2(path, *commands):
    argv = ["exiv2"]
    for c in commands:
        argv += ["-M", c]
    run(*argv, "mo", path)


def picture(path, size=(64, 48), **save):
    Image.new("RGB", size, (200, 30, 30)).save(path, **save)


def pictures(d):
    picture(f"{d}/plain.jpg", quality=80)
    # The camera model climbs out of its directory, the make is padded.
    picture(f"{d}/photo.jpg")
    exiv2(f"{d}/photo.jpg",
          "set Exif.Image.Make Ascii   Canon  ",
          "set Exif.Image.Model Ascii ../../etc/x",
          "set Exif.Photo.DateTimeOriginal Ascii 2023:05:01 10:20:30",
          "set Exif.Photo.DateTimeDigitized Ascii 2023:05:02 11:00:00",
          "set Exif.Photo.ISOSpeedRatings Short 400",
          "set Exif.Photo.FNumber Rational 28/10",
          "set Exif.Photo.LensModel Ascii EF50mm f/1.8 STM")
    picture(f"{d}/digitized.jpg")
    exiv2(f"{d}/digitized.jpg",
          "set Exif.Photo.DateTimeDigitized Ascii 2021:01:02 03:04:05")
    picture(f"{d}/xmp.jpg")
    exiv2(f"{d}/xmp.jpg",
          "set Xmp.xmp.CreateDate XmpText 2019-07-08T09:10:11+02:00")
    for ext, save in (("png", {}), ("tif", {}), ("webp", {"lossless": True})):
        path = f"{d}/model.{ext}"
        picture(path, size=(30, 20), **save)
        exiv2(path, "set Exif.Image.Model Ascii Model of " + ext,
              "set Exif.Photo.DateTimeOriginal Ascii 2020:02:29 23:59:58")
    # NUL padding inside the value, as cameras write it: Pillow writes the
    # bytes as given.
    img = Image.new("RGB", (8, 8))
    exif = img.getexif()
    exif[0x0110] = "EOS R5\0\0\0\0   "
    img.save(f"{d}/padded.jpg", exif=exif)
    # A date left blank and a model of spaces: no value.
    img = Image.new("RGB", (8, 8))
    exif = img.getexif()
    exif[0x0110] = "    "
    exif.get_ifd(0x8769)[0x9003] = "    :  :     :  :  "
    img.save(f"{d}/blankdate.jpg", exif=exif)


def box(kind, payload):
    return struct.pack(">I", 8 + len(payload)) + kind + payload


def full_box(kind, version, payload):
    return box(kind, struct.pack(">I", version << 24) + payload)


def tiff_of(jpeg):
    """The TIFF structure of a JPEG's EXIF segment."""
    data = open(jpeg, "rb").read()
    at = data.index(b"Exif\0\0")
    length = struct.unpack(">H", data[at - 2:at])[0]
    return data[at + 6:at - 2 + length]


def heic(d, tiff):
    """A HEIF container whose only item with data is its Exif item, laid
    out as the format has it: ftyp, meta (hdlr, pitm, iinf, iloc), mdat."""
    exif = struct.pack(">I", 6) + b"Exif\0\0" + tiff
    ftyp = box(b"ftyp", b"heic" + struct.pack(">I", 0) + b"mif1heic")
    infe = [full_box(b"infe", 2, struct.pack(">HH", i, 0) + t + b"\0")
            for i, t in ((1, b"hvc1"), (2, b"Exif"))]
    iinf = full_box(b"iinf", 0, struct.pack(">H", 2) + b"".join(infe))
    hdlr = full_box(b"hdlr", 0, struct.pack(">I", 0) + b"pict" +
                    b"\0" * 12 + b"\0")
    pitm = full_box(b"pitm", 0, struct.pack(">H", 1))

    def meta(offset):
        iloc = full_box(b"iloc", 0, bytes([0x44, 0x00]) +
                        struct.pack(">H", 2) +
                        struct.pack(">HHHII", 1, 0, 1, offset, 0) +
                        struct.pack(">HHHII", 2, 0, 1, offset, len(exif)))
        return full_box(b"meta", 0, hdlr + pitm + iinf + iloc)

    # The extent's offset counts from the file's start, past ftyp and meta
    # and the mdat header.
    offset = len(ftyp) + len(meta(0)) + 8
    with open(f"{d}/photo.heic", "wb") as f:
        f.write(ftyp + meta(offset) + box(b"mdat", exif))


def movie_header(created=0):
    """An mvhd box: created and modified at created, 1000 units a second,
    no duration, then rate, volume, matrix and the next track's number."""
    return full_box(b"mvhd", 0, struct.pack(">IIII", created, created, 1000, 0)
                    + struct.pack(">IH", 0x10000, 0x100) + b"\0" * 70 +
                    struct.pack(">I", 2))


def mov(d, created):
    """A QuickTime movie header alone: its creation time, in seconds from
    1904 and in UTC."""
    with open(f"{d}/clip.mov", "wb") as f:
        f.write(box(b"ftyp", b"qt  " + struct.pack(">I", 0) + b"qt  ") +
                box(b"moov", movie_header(created)))


def large(d, jpeg):
    """Pictures past the size that is read into memory whole: a JPEG of
    noise whose metadata is in its first bytes; JPEGs whose metadata follow
    360 KB and 1.2 MB of other segments; a TIFF of 750 KB."""
    noise = Image.frombytes("RGB", (900, 900), os.urandom(900 * 900 * 3))
    noise.save(f"{d}/big.jpg", quality=95)
    exiv2(f"{d}/big.jpg", "set Exif.Image.Model Ascii Big")
    photo = open(jpeg, "rb").read()
    for name, count in (("bigmeta.jpg", 6), ("hugemeta.jpg", 20)):
        app15 = b"\xff\xef" + struct.pack(">H", 60002) + b"\0" * 60000
        with open(f"{d}/{name}", "wb") as f:
            f.write(photo[:2] + app15 * count + photo[2:])
    Image.new("RGB", (500, 500), (1, 2, 3)).save(f"{d}/big.tif")
    exiv2(f"{d}/big.tif", "set Exif.Image.Model Ascii Big TIFF")


def m4a(d):
    """An MP4 audio container with no track, tagged by mutagen: there is no
    AAC encoder here, and tags need none."""
    path = f"{d}/song.m4a"
    with open(path, "wb") as f:
        f.write(box(b"ftyp", b"M4A " + struct.pack(">I", 0) + b"M4A mp42isom") +
                box(b"moov", movie_header()) + box(b"mdat", b""))
    m = MP4(path)
    m["\xa9ART"] = ["M4A Artist"]
    m["trkn"] = [(4, 10)]
    m.save()


def sound(path):
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(44100)
        w.writeframes(struct.pack("<h", 0) * 4410)


def audio(d):
    sound(f"{d}/tone.wav")
    run("lame", "--silent", f"{d}/tone.wav", f"{d}/song.mp3")
    tags = ID3()
    tags.add(TPE1(encoding=3, text="Bad\nArtist"))
    tags.add(TALB(encoding=3, text="../Album"))
    tags.add(TIT2(encoding=3, text="  Title  "))
    tags.add(TRCK(encoding=3, text="3/12"))
    tags.add(TDRC(encoding=3, text="2021-05-03"))
    tags.add(TCON(encoding=3, text="Jazz"))
    tags.add(TPE2(encoding=3, text="Various"))
    tags.save(f"{d}/song.mp3")
    run("lame", "--silent", f"{d}/tone.wav", f"{d}/untagged.mp3")
    run("flac", "--silent", "-o", f"{d}/song.flac", f"{d}/tone.wav")
    f = FLAC(f"{d}/song.flac")
    f["artist"] = "Flac Artist"
    f["tracknumber"] = "7"
    f["date"] = "1999"
    f.save()
    run("oggenc", "--quiet", "-o", f"{d}/song.ogg", f"{d}/tone.wav")
    o = OggVorbis(f"{d}/song.ogg")
    o["artist"] = "Ogg Artist"
    o["tracknumber"] = "11/20"
    o["album"] = "   "
    o.save()
    run("opusenc", "--quiet", f"{d}/tone.wav", f"{d}/song.opus")
    o = OggOpus(f"{d}/song.opus")
    o["artist"] = "Opus Artist"
    o["tracknumber"] = "5"
    o.save()
    os.remove(f"{d}/tone.wav")
    m4a(d)


if __name__ == "__main__":
    pictures(sys.argv[1])
    heic(sys.argv[1], tiff_of(f"{sys.argv[1]}/photo.jpg"))
    large(sys.argv[1], f"{sys.argv[1]}/photo.jpg")
    # 2023-11-14 22:13:20 UTC
    mov(sys.argv[1], 1700000000 + 2082844800)
    audio(sys.argv[1])
