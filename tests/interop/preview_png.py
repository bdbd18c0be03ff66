"""vxl preview, decoded by an independent PNG reader (Pillow): every pixel of
every picture must be what the volume says, for a volume whose samples are
their own grey levels and for one that must be scaled."""
import os
import sys

sys.path.insert(0, os.path.dirname(__file__))
import vxtest

Image = vxtest.need("Pillow (python3-pil)", lambda: __import__("PIL.Image", fromlist=["Image"]))

checks = vxtest.Checks()


def expected_views(sample, row_length, rows, slices):
    """The five pictures as lists of rows of grey levels, from the samples."""
    largest = max(sample(s, r, c) for s in range(slices) for r in range(rows) for c in range(row_length))

    def grey(v):
        return v if largest <= 255 else v * 255 // largest

    mid_s, mid_r, mid_c = slices // 2, rows // 2, row_length // 2
    axial = [[grey(sample(mid_s, r, c)) for c in range(row_length)] for r in range(rows)]
    coronal = [[grey(sample(s, mid_r, c)) for c in range(row_length)] for s in range(slices)]
    sagittal = [[grey(sample(s, r, mid_c)) for r in range(rows)] for s in range(slices)]
    mip = [[grey(max(sample(s, r, c) for s in range(slices))) for c in range(row_length)] for r in range(rows)]
    height = max(rows, slices)
    sheet = []
    for y in range(height):
        line = []
        for view, width in ((axial, row_length), (coronal, row_length), (sagittal, rows), (mip, row_length)):
            line += view[y] if y < len(view) else [0] * width
        sheet.append(line)
    return {"axial": axial, "coronal": coronal, "sagittal": sagittal, "mip": mip, "sheet": sheet}


def check_volume(label, row_length, rows, slices, comment, sample):
    with vxtest.workdir() as work:
        vxtest.volume_file(os.path.join(work, "v.vxl"), row_length, rows, slices, comment, sample)
        vxtest.run("vxl", "preview", "v.vxl", "out", cwd=work)
        for name, want in expected_views(sample, row_length, rows, slices).items():
            with Image.open(os.path.join(work, f"out-{name}.png")) as picture:
                checks.equal(f"{label} {name} format", (picture.format, picture.mode), ("PNG", "L"))
                checks.equal(f"{label} {name} size", picture.size, (len(want[0]), len(want)))
                width = picture.size[0]
                got = list(picture.getdata())
                rows_got = [got[i:i + width] for i in range(0, len(got), width)]
                checks.equal(f"{label} {name} pixels", rows_got, want)


# Distinct sizes on every axis and an odd comment, so that any mix-up of
# axes, middles or offsets shows. Samples up to 248: grey level = sample.
check_volume("levels", 7, 5, 6, b"<p>odd\n", lambda s, r, c: 8 * ((s * 5 + r * 3 + c * 7) % 32))
# Samples up to 3000: scaled so that the largest is 255.
check_volume("scaled", 6, 9, 4, b"", lambda s, r, c: (s * 997 + r * 131 + c * 17) % 3001)
# More slices than rows: the sheet is as tall as the slice views.
check_volume("tall", 3, 2, 5, b"x", lambda s, r, c: 40 * s + 8 * r + c)
checks.done("every pixel of every preview")
