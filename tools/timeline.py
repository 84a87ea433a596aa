#!/usr/bin/python3
"""Draws one run of deskpulse.exe from the stand-in's record as a timeline.

    python3 timeline.py RECORD OUT.svg|OUT.png [--delay MS] [--title TEXT] [--command TEXT]

Two lanes on a millisecond axis (ms since desk.cpl was loaded, the record's
own clock): the main thread with its start-up, the delay, the hold, CPL_STOP,
CPL_EXIT and the end of the process; the worker from its start to its end with
its three calls, which come within microseconds of each other and so get a
magnified view of their own. The delay is the one the recorded command line
gives (record.py works it out); --delay sets another, in ms.
tools/run.sh calls this after each run (make run); it needs
python3-matplotlib. The SVG keeps its text as text and is the same for the
same record.
"""
import argparse
import sys

import program_facts  # tests/support, on PYTHONPATH (tools/tree.sh), as record is
import record

import matplotlib  # noqa: E402

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

MAIN_Y, WORKER_Y = 1.0, 0.0
BAR = 0.34
COLOURS = {"start-up": "#d9d9d9", "delay": "#9ecae1", "hold": "#fdd49e", "worker": "#c7e9c0", "call": "#31a354",
           "close": "#e6550d", "end": "#252525"}


def facts(text):
    events, _ = record.parse(text)
    pairs = record.calls(events)
    byname = {call.name: (call, done) for call, done in pairs}
    init = byname.get("CPL_INIT", (None, None))[0]
    if init is None:
        raise SystemExit("timeline: no CPL_INIT in the record")
    worker = init.tid
    attach = record.first(events, "attach", tid=worker)
    leave = record.first(events, "leave", tid=worker)
    detach = record.first(events, "detach")
    return events, byname, init, attach, leave, detach


def draw(text, out, delay=None, title=None, command=None):
    events, byname, init, attach, leave, detach = facts(text)
    started = attach.t if attach else init.t
    stop = byname.get("CPL_STOP", (None, None))[0]
    exit_call, exit_done = byname.get("CPL_EXIT", (None, None))
    end = detach.t if detach else (exit_done.t if exit_done else stop.t)

    plt.rcParams.update({"svg.fonttype": "none", "svg.hashsalt": "deskpulse", "font.size": 9,
                         "font.family": "DejaVu Sans"})
    figure, (axes, zoom) = plt.subplots(2, 1, figsize=(10, 4.4), gridspec_kw={"height_ratios": [3, 1.15]})
    bar = lambda y, a, b, colour, label=None: axes.barh(  # noqa: E731
        y, b - a, left=a, height=BAR, color=colour, edgecolor="#636363", linewidth=0.6, label=label)

    # Main thread: start-up, the delay, the hold, the closing calls, the end.
    waited = started if delay is None else started - delay
    bar(MAIN_Y, 0.0, waited, COLOURS["start-up"], "the program's start-up, after desk.cpl was loaded")
    if delay is not None:
        bar(MAIN_Y, waited, started, COLOURS["delay"], "delay, %g ms" % delay)
    if stop is not None:
        bar(MAIN_Y, started, stop.t, COLOURS["hold"], "hold, %.1f ms from CreateThread to CPL_STOP" % (stop.t - started))
    for call in (stop, exit_call):
        if call is not None:
            axes.plot([call.t], [MAIN_Y + BAR / 2 + 0.06], marker="v", color=COLOURS["close"], markersize=7)
    if stop is not None and exit_call is not None:
        axes.annotate("CPL_STOP %.1f ms\nCPL_EXIT %.1f ms" % (stop.t, exit_call.t), (stop.t, MAIN_Y + BAR / 2 + 0.1),
                      xytext=(stop.t - 25, MAIN_Y + 0.55), ha="right", va="bottom", color=COLOURS["close"],
                      arrowprops=dict(arrowstyle="-", color=COLOURS["close"], linewidth=0.6))
    axes.plot([end, end], [WORKER_Y - 0.3, MAIN_Y + 0.3], color=COLOURS["end"], linewidth=1.2)
    axes.annotate("process ends\n%.1f ms" % end, (end, WORKER_Y - 0.3), xytext=(end, WORKER_Y - 0.45),
                  ha="center", va="top")

    # Worker: from CreateThread to its own end, with its three calls.
    worker_end = leave.t if leave else end
    bar(WORKER_Y, started, worker_end, COLOURS["worker"], "worker thread (%.2f ms, start to end)"
        % (worker_end - started))
    calls = [byname[name] for name in program_facts.WORKER_CALLS if name in byname]
    for call, done in calls:
        axes.plot([call.t], [WORKER_Y + BAR / 2 + 0.06], marker="v", color=COLOURS["call"], markersize=7)
    last = calls[-1][1] or calls[-1][0]
    axes.annotate("%s\n%.3f .. %.3f ms (magnified below)"
                  % (", ".join(program_facts.WORKER_CALLS), calls[0][0].t, last.t), (init.t, WORKER_Y + BAR / 2 + 0.1), xytext=(init.t + 30, WORKER_Y + 0.45),
                  ha="left", va="bottom", color=COLOURS["call"],
                  arrowprops=dict(arrowstyle="-", color=COLOURS["call"], linewidth=0.6))

    axes.set_yticks([WORKER_Y, MAIN_Y], ["worker", "main"])
    axes.set_ylim(-0.95, 2.15)
    axes.set_xlim(0, end * 1.04 + 10)
    axes.set_xlabel("ms since desk.cpl was loaded (the stand-in's clock)")
    for side in ("top", "right", "left"):
        axes.spines[side].set_visible(False)
    axes.tick_params(axis="y", length=0)
    axes.grid(axis="x", color="#eeeeee", linewidth=0.6)
    axes.set_axisbelow(True)
    axes.legend(loc="upper left", bbox_to_anchor=(0.0, 1.02), ncol=2, frameon=False, fontsize=8)

    # The worker's three calls, magnified: they are microseconds apart. Each
    # bar runs from the call to its return.
    low = calls[0][0].t
    high = max(done.t if done else call.t for call, done in calls)
    pad = max((high - low) * 0.12, 0.002)
    for index, (call, done) in enumerate(calls):
        finish = done.t if done else high + pad
        zoom.barh(0, max(finish - call.t, 0.0005), left=call.t, height=0.5, color=COLOURS["call"],
                  alpha=0.35 + 0.2 * index, edgecolor="#636363", linewidth=0.5)
        zoom.text(call.t, 0.32, "%s\n%.3f ms" % (call.name, call.t), fontsize=7, ha="left", va="bottom")
    zoom.set_xlim(low - pad, high + pad)
    zoom.set_ylim(-0.35, 1.35)
    zoom.set_yticks([0], ["worker"])
    zoom.tick_params(axis="y", length=0)
    zoom.ticklabel_format(axis="x", useOffset=False)
    zoom.tick_params(axis="x", labelsize=7)
    zoom.set_xlabel("ms since desk.cpl was loaded, magnified: each bar from the call to its return", fontsize=8)
    for side in ("top", "right", "left"):
        zoom.spines[side].set_visible(False)

    heading = title or "One run of deskpulse.exe under Wine with the stand-in desk.cpl"
    if command:
        heading += "; made by: " + command
    axes.set_title(heading, fontsize=9, loc="left", pad=14)
    figure.tight_layout()
    if out.endswith(".png"):
        figure.savefig(out, format="png", dpi=110, metadata={"Software": None})
    else:
        figure.savefig(out, format="svg", metadata={"Date": None, "Creator": None})
    plt.close(figure)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("record")
    parser.add_argument("out")
    parser.add_argument("--delay", type=float, help="the delay of the run, in ms (default: the one that the "
                                                    "recorded command line gives)")
    parser.add_argument("--title")
    parser.add_argument("--command", help="the command that made the run, shown under the title")
    options = parser.parse_args()
    with open(options.record, encoding="utf-8", errors="replace") as f:
        text = f.read()
    delay = options.delay
    if delay is None:
        delay = record.recorded_delay(record.parse(text)[0])
    draw(text, options.out, delay, options.title, options.command)
    return 0


if __name__ == "__main__":
    sys.exit(main())
