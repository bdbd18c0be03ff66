#!/usr/bin/python3
"""The VTK peer of `vxl render` in bench/run.sh: one frame of a volume, ray
cast on the CPU by vtkFixedPointVolumeRayCastMapper, written to a PNG, with
the view, picture size, thread count, sampling and transfer function that
`vxl render` is given.

    render_vtk.py VOLUME.mhd OUT.png --mode surface|volume|mip --threads T
                  [--size N] [--azimuth DEG] [--elevation DEG]
                  [--level L] [--tf FILE]

Debian's VTK needs an X server even off screen: run it with DISPLAY set (say,
under Xvfb). The view follows `vxl render`'s camera: orthographic, at the
centre of the volume, at azimuth 0 and elevation 0 looking along increasing
rows with slice 0 up and increasing columns to the right; the azimuth turns
the camera about the slice axis, the elevation tilts it toward slice 0. The
volume's own axes (columns, rows, slices) are left-handed, so the volume is
placed through a reflection of the slice axis: VTK's right-handed camera then
shows the same picture, not its mirror image.
"""
import argparse
import math
import sys

import vtk

from render_tf import read_tf


def view(azimuth, elevation):
    """Direction of view and up, in (column, row, slice) coordinates."""
    a, e = math.radians(azimuth), math.radians(elevation)
    # Elevation turns (0, 1, 0) toward (0, 0, 1) about the column axis, the
    # azimuth then turns both about the slice axis.
    d = (0.0, math.cos(e), math.sin(e))
    up = (0.0, math.sin(e), -math.cos(e))

    def turn(v):
        return (v[0] * math.cos(a) - v[1] * math.sin(a), v[0] * math.sin(a) + v[1] * math.cos(a), v[2])

    return turn(d), turn(up)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("volume")
    p.add_argument("output")
    p.add_argument("--mode", choices=["surface", "volume", "mip"], required=True)
    p.add_argument("--threads", type=int, required=True)
    p.add_argument("--size", type=int, default=512)
    p.add_argument("--azimuth", type=float, default=0.0)
    p.add_argument("--elevation", type=float, default=0.0)
    p.add_argument("--level", type=float, default=96.0)
    p.add_argument("--tf")
    args = p.parse_args()
    if args.mode == "volume" and not args.tf:
        sys.exit("--mode volume needs --tf FILE")

    vtk.vtkObject.GlobalWarningDisplayOff()
    vtk.vtkSMPTools.Initialize(args.threads)  # Debian's VTK threads through TBB

    reader = vtk.vtkMetaImageReader()
    reader.SetFileName(args.volume)
    reader.Update()
    nx, ny, nz = reader.GetOutput().GetDimensions()

    mapper = vtk.vtkFixedPointVolumeRayCastMapper()
    mapper.SetInputConnection(reader.GetOutputPort())
    mapper.SetNumberOfThreads(args.threads)
    mapper.AutoAdjustSampleDistancesOff()
    mapper.LockSampleDistanceToInputSpacingOff()
    mapper.SetSampleDistance(1.0)  # one sample per voxel along each ray
    mapper.SetImageSampleDistance(1.0)  # one ray per pixel

    opacity = vtk.vtkPiecewiseFunction()
    colour = vtk.vtkColorTransferFunction()
    prop = vtk.vtkVolumeProperty()
    prop.SetInterpolationTypeToLinear()
    prop.SetScalarOpacityUnitDistance(1.0)  # opacities are per voxel, as in --tf
    if args.mode == "mip":
        mapper.SetBlendModeToMaximumIntensity()
        opacity.AddPoint(0, 1.0)
        opacity.AddPoint(248, 1.0)
        colour.AddRGBPoint(0, 0.0, 0.0, 0.0)
        colour.AddRGBPoint(248, 248 / 255, 248 / 255, 248 / 255)
    else:
        mapper.SetBlendModeToComposite()
        prop.ShadeOn()  # lit as vxl render lights: ambient, diffuse, a little specular
        prop.SetAmbient(0.1)
        prop.SetDiffuse(0.75)
        prop.SetSpecular(0.15)
        prop.SetSpecularPower(24)
        if args.mode == "surface":
            # The closest a compositing caster comes to a surface: opaque
            # from the level up, transparent below it.
            opacity.AddPoint(0, 0.0)
            opacity.AddPoint(args.level - 0.5, 0.0)
            opacity.AddPoint(args.level, 1.0)
            opacity.AddPoint(248, 1.0)
            colour.AddRGBPoint(0, 1.0, 1.0, 1.0)
            colour.AddRGBPoint(248, 1.0, 1.0, 1.0)
        else:
            for level, a, r, g, b in read_tf(args.tf):
                opacity.AddPoint(level, a)
                colour.AddRGBPoint(level, r, g, b)
    prop.SetScalarOpacity(opacity)
    prop.SetColor(colour)

    # Slice axis reflected (see above), about the volume's centre.
    cx, cy, cz = (nx - 1) / 2, (ny - 1) / 2, (nz - 1) / 2
    flip = vtk.vtkMatrix4x4()
    flip.SetElement(2, 2, -1.0)
    flip.SetElement(2, 3, 2 * cz)
    volume = vtk.vtkVolume()
    volume.SetMapper(mapper)
    volume.SetProperty(prop)
    volume.SetUserMatrix(flip)

    d, up = view(args.azimuth, args.elevation)
    d_w, up_w = (d[0], d[1], -d[2]), (up[0], up[1], -up[2])
    right = (d_w[1] * up_w[2] - d_w[2] * up_w[1], d_w[2] * up_w[0] - d_w[0] * up_w[2], d_w[0] * up_w[1] - d_w[1] * up_w[0])
    # Frame the bounding box as vxl render does: each voxel a unit cube
    # around its sample, the largest half-extent of the box's corners across
    # the picture, so that the whole box fits at any angle.
    half = 0.0
    for x in (-nx / 2, nx / 2):
        for y in (-ny / 2, ny / 2):
            for z in (-nz / 2, nz / 2):
                v = (x, y, -z)
                half = max(half, abs(sum(a * b for a, b in zip(v, right))), abs(sum(a * b for a, b in zip(v, up_w))))
    distance = 2.0 * max(nx, ny, nz)

    renderer = vtk.vtkRenderer()
    renderer.SetBackground(0, 0, 0)
    renderer.AddVolume(volume)
    camera = renderer.GetActiveCamera()
    camera.ParallelProjectionOn()
    camera.SetFocalPoint(cx, cy, cz)
    camera.SetPosition(cx - distance * d_w[0], cy - distance * d_w[1], cz - distance * d_w[2])
    camera.SetViewUp(*up_w)
    camera.SetParallelScale(half)
    camera.SetClippingRange(distance - 2 * max(nx, ny, nz), distance + 2 * max(nx, ny, nz))
    renderer.LightFollowCameraOn()  # the headlight: a light at the eye

    window = vtk.vtkRenderWindow()
    window.SetOffScreenRendering(1)
    window.SetSize(args.size, args.size)
    window.AddRenderer(renderer)
    window.Render()

    grab = vtk.vtkWindowToImageFilter()
    grab.SetInput(window)
    grab.ReadFrontBufferOff()
    grab.Update()
    writer = vtk.vtkPNGWriter()
    writer.SetFileName(args.output)
    writer.SetInputConnection(grab.GetOutputPort())
    writer.Write()
    if writer.GetErrorCode() != 0:
        sys.exit(f"{args.output}: not written")


if __name__ == "__main__":
    main()
