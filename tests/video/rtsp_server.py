#!/usr/bin/python3
"""A test RTSP server on 127.0.0.1: GStreamer's RTSP server with one moving
test-pattern stream at rtsp://127.0.0.1:PORT/cam, encoded live.

    rtsp_server.py [--port P] [--codec h264|h265] [--frames N]
                   [--width W] [--height H] [--fps F] [--key-every K]

--port 0 (the default) picks a free port. --frames -1 (the default) streams
until the server is stopped. Each connection gets a stream of its own that
starts at frame 0 with a key frame, and a key frame follows every K frames.

Lines on standard output, flushed at once:
    PORT <port>     listening
    CLIENT          a stream started for a client
    END <n>         the stream ended after n frames; /cam is withdrawn at the
                    same moment, so a client that connects again is refused
                    (404) instead of getting a second stream

The server stops when standard input closes (so it never outlives the test
that started it) or on SIGTERM/SIGINT.
"""
import argparse
import signal
import sys

import gi

gi.require_version('Gst', '1.0')
gi.require_version('GstRtspServer', '1.0')
from gi.repository import GLib, Gst, GstRtspServer  # noqa: E402

ENCODERS = {
    'h264': 'x264enc tune=zerolatency speed-preset=ultrafast key-int-max={k} ! rtph264pay name=pay0 pt=96',
    'h265': 'x265enc tune=zerolatency speed-preset=ultrafast key-int-max={k} ! rtph265pay name=pay0 pt=96',
}


def say(*words):
    print(*words, flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--port', type=int, default=0)
    parser.add_argument('--codec', choices=sorted(ENCODERS), default='h264')
    parser.add_argument('--frames', type=int, default=-1)
    parser.add_argument('--width', type=int, default=320)
    parser.add_argument('--height', type=int, default=240)
    parser.add_argument('--fps', type=int, default=25)
    parser.add_argument('--key-every', type=int, default=25)
    args = parser.parse_args()

    Gst.init(None)
    loop = GLib.MainLoop()
    server = GstRtspServer.RTSPServer()
    server.set_address('127.0.0.1')
    server.set_service(str(args.port))
    mounts = server.get_mount_points()

    factory = GstRtspServer.RTSPMediaFactory()
    factory.set_launch(
        '( videotestsrc is-live=true pattern=ball num-buffers={n} ! '
        'video/x-raw,width={w},height={h},framerate={f}/1 ! {enc} )'.format(
            n=args.frames, w=args.width, h=args.height, f=args.fps,
            enc=ENCODERS[args.codec].format(k=args.key_every)))

    def on_media(_factory, media):
        sent = [0]

        def count(_pad, info):
            if info.type & Gst.PadProbeType.BUFFER:
                sent[0] += 1
            elif info.get_event().type == Gst.EventType.EOS:
                # Before the end reaches the client: it must not find /cam again.
                mounts.remove_factory('/cam')
                say('END', sent[0])
            return Gst.PadProbeReturn.OK

        pay = media.get_element().get_by_name('pay0')
        pay.get_static_pad('sink').add_probe(
            Gst.PadProbeType.BUFFER | Gst.PadProbeType.EVENT_DOWNSTREAM, count)
        say('CLIENT')

    factory.connect('media-configure', on_media)
    mounts.add_factory('/cam', factory)
    if server.attach(None) == 0:
        sys.exit('cannot listen on port %d' % args.port)

    GLib.io_add_watch(sys.stdin.fileno(), GLib.IO_IN | GLib.IO_HUP | GLib.IO_ERR,
                      lambda *_: (loop.quit(), False)[1])
    for sig in (signal.SIGTERM, signal.SIGINT):
        GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, sig, lambda: (loop.quit(), False)[1])
    say('PORT', server.get_bound_port())
    loop.run()


if __name__ == '__main__':
    main()
