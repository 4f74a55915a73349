#!/usr/bin/env python3
"""Draws the results of bench/compare (the JSON file of --out) as PNG charts:

    throughput.png  delivered messages/s by number of text subscribers, at the maximum rate
    latency.png     latency p50 / p99 / p99.9 at each fixed event rate
    cost.png        server CPU-milliseconds per million delivered messages, every workload
    rss.png         server peak RSS at each fixed event rate

Every bar is the median of the runs; the black whisker spans their min–max.

    compare_charts.py RESULTS.json OUT_DIR

Needs matplotlib (Debian: python3-matplotlib); bench/compare --charts finds
an interpreter that has it, or installs it, and runs this file with it.
"""
import json
import math
import os
import statistics
import sys
import textwrap

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
from matplotlib.ticker import FuncFormatter, LogLocator, NullFormatter  # noqa: E402

SERVER_ORDER = ["brinewick", "uws", "ws"]
DEFAULT_TITLES = {"brinewick": "brinewick", "uws": "uWebSockets.js", "ws": "Node ws"}
COLOURS = {"brinewick": "#1f6fb4", "before": "#9cc3e4", "uws": "#e08a1e", "ws": "#7f7f7f"}


def si(v, unit=""):
    """4830000 -> '4.83 M': three significant digits."""
    for scale, suffix in ((1e9, " G"), (1e6, " M"), (1e3, " k")):
        if abs(v) >= scale:
            return f"{short(v / scale)}{suffix}{unit}"
    return f"{short(v)}{' ' + unit if unit else ''}"


def short(v):
    if v == 0:
        return "0"
    if abs(v) >= 100:
        return f"{v:,.0f}"
    if abs(v) >= 10:
        return f"{v:.1f}"
    if abs(v) >= 1:
        return f"{v:.2f}"
    return f"{v:.2g}"


class Results:
    def __init__(self, data):
        self.data = data
        self.by = {(e["workload"], e["server"]): e["runs"] for e in data.get("results", [])}
        present = {s for _, s in self.by}
        self.servers = [s for s in SERVER_ORDER if s in present] + sorted(present - set(SERVER_ORDER))
        self.titles = dict(DEFAULT_TITLES, **data.get("servers", {}))
        # Workload descriptions: from the file, or from the runs themselves
        # for files written before it carried them.
        self.workloads = {w["name"]: w for w in data.get("workloads", [])}
        for (name, _), runs in self.by.items():
            if name not in self.workloads and runs:
                r = runs[0]
                self.workloads[name] = {"name": name, "title": name, "subscribers": r.get("connections", 0),
                                        "rate": r.get("rate_target", 0)}
        order = [w["name"] for w in data.get("workloads", [])]
        self.order = order + sorted(set(self.workloads) - set(order))

    def values(self, workload, server, fn):
        out = []
        for r in self.by.get((workload, server), []):
            try:
                v = fn(r)
            except (KeyError, TypeError, ZeroDivisionError):
                v = None
            if v is not None:
                out.append(v)
        return out

    def subtitle(self):
        d = self.data
        runs = d.get("runs", "?")
        parts = [f"median of {runs} run{'s' if runs != 1 else ''}, whiskers min–max",
                 f"{d.get('warmup_s', '?'):g} s warm-up + {d.get('duration_s', '?'):g} s measured"
                 if isinstance(d.get("warmup_s"), (int, float)) and isinstance(d.get("duration_s"), (int, float)) else "",
                 f"server on CPU {d.get('server_cpu')}, bench on CPU {d.get('load_cpu')}"
                 if d.get("server_cpu", -1) >= 0 else "",
                 f"load average {d.get('load_before', '?')} before"]
        return "; ".join(p for p in parts if p)


def messages_per_s(r):
    return r["messages_per_s"]


def cpu_ms_per_million(r):
    cpu = r["server"].get("cpu_percent")
    return cpu / 100 / r["messages_per_s"] * 1e9 if cpu is not None and r["messages_per_s"] else None


def peak_rss_mib(r):
    b = r["server"].get("peak_rss_bytes")
    return b / 1048576 if b else None


def latency(key):
    return lambda r: r["latency_ms"][key] if r["latency_ms"]["samples"] else None


def bar_group(ax, x0, width, res, server, values, horizontal=False, label_fmt=None, log=False):
    """One bar at x0: the median, a min–max whisker and the median as text."""
    if not values:
        return
    med, lo, hi = statistics.median(values), min(values), max(values)
    colour = COLOURS.get(server, None)
    err = [[med - lo], [hi - med]] if len(values) > 1 else None
    text = label_fmt(med) if label_fmt else short(med)
    if horizontal:
        ax.barh(x0, med, height=width, color=colour, xerr=err, capsize=2, error_kw={"elinewidth": 0.8})
        ax.annotate(text, (hi, x0), xytext=(3, 0), textcoords="offset points", va="center", fontsize=7)
    else:
        ax.bar(x0, med, width=width, color=colour, yerr=err, capsize=2, error_kw={"elinewidth": 0.8})
        ax.annotate(text, (x0, hi), xytext=(0, 3), textcoords="offset points", ha="center", va="bottom",
                    fontsize=7, rotation=90 if log else 0)


def tick(v, _=None):
    """Axis labels: '2.5 M', '500 k', '20'."""
    for scale, suffix in ((1e9, " G"), (1e6, " M"), (1e3, " k")):
        if abs(v) >= scale:
            return f"{v / scale:g}{suffix}"
    return f"{v:g}"


def plain(v, _=None):
    """Axis labels in plain numbers: '1,000', '200', '0.5'."""
    return f"{v:,.0f}" if v >= 1 else f"{v:g}"


def log_axis(axis, values, room=1.0):
    """A log axis whose bars all start from the same decade below the
    smallest value, ticked at 1, 2 and 5 of each decade in plain numbers."""
    values = [v for v in values if v and v > 0]
    axis.axes.set_xscale("log") if axis is axis.axes.xaxis else axis.axes.set_yscale("log")
    if values:
        low = 10 ** math.floor(math.log10(min(values)))
        lim = (low, max(values) * room)
        axis.axes.set_xlim(*lim) if axis is axis.axes.xaxis else axis.axes.set_ylim(*lim)
    axis.set_major_locator(LogLocator(base=10, subs=(1, 2, 5)))
    axis.set_major_formatter(FuncFormatter(plain))
    axis.set_minor_formatter(NullFormatter())


def finish(fig, title, res, path):
    """Title, the run conditions and the servers' colours above the plot
    (which leaves the top 1.1 inches free for them), then the file."""
    h = fig.get_figheight()
    fig.text(0.01, 1 - 0.25 / h, title, fontsize=11, fontweight="bold", va="center")
    fig.text(0.01, 1 - 0.52 / h, res.subtitle(), fontsize=7.5, color="#444444", va="center")
    handles = [plt.Rectangle((0, 0), 1, 1, color=COLOURS.get(s)) for s in res.servers]
    fig.legend(handles, [res.titles.get(s, s) for s in res.servers], loc="center left", fontsize=8, frameon=False,
               ncol=len(res.servers), bbox_to_anchor=(0.0, 1 - 0.8 / h))
    # The tight box takes in whatever the fixed margins leave out (long
    # workload names, the y axis title).
    fig.savefig(path, dpi=110, bbox_inches="tight", pad_inches=0.15)
    plt.close(fig)


def top(fig):
    return 1 - 1.1 / fig.get_figheight()


def throughput(res, path):
    names = [n for n in res.order if n.startswith("text-")]
    names.sort(key=lambda n: res.workloads[n]["subscribers"])
    if not names:
        return "no text workload at the maximum rate (text-10, text-100, text-1000)"
    fig, ax = plt.subplots(figsize=(8, 4.8))
    fig.subplots_adjust(top=top(fig), left=0.1, right=0.98, bottom=0.12)
    width = 0.8 / len(res.servers)
    for g, name in enumerate(names):
        for k, s in enumerate(res.servers):
            bar_group(ax, g + (k - (len(res.servers) - 1) / 2) * width, width, res, s,
                      res.values(name, s, messages_per_s), label_fmt=si)
    ax.set_xticks(range(len(names)))
    ax.set_xticklabels([f"{res.workloads[n]['subscribers']:,}" for n in names])
    ax.set_xlabel("text subscribers, events as fast as the server takes them")
    ax.set_ylabel("delivered messages/s")
    ax.yaxis.set_major_formatter(FuncFormatter(tick))
    ax.margins(y=0.12)
    ax.grid(axis="y", color="#dddddd")
    ax.set_axisbelow(True)
    finish(fig, "Throughput: delivered messages per second (higher is better)", res, path)
    return None


def latency_chart(res, path):
    names = [n for n in res.order if res.workloads[n].get("rate") and not n.startswith(("compressed", "filtered"))]
    names.sort(key=lambda n: res.workloads[n]["subscribers"])
    if not names:
        return "no fixed-rate workload (latency-1000, latency-5000, latency-10000)"
    keys = [("p50", "p50"), ("p99", "p99"), ("p999", "p99.9")]
    fig, axes = plt.subplots(1, len(names), figsize=(3.6 * len(names) + 0.8, 4.8), sharey=True, squeeze=False)
    fig.subplots_adjust(top=top(fig) - 0.05, left=0.75 / fig.get_figwidth(), right=0.99, bottom=0.08, wspace=0.06)
    width = 0.8 / len(res.servers)
    every = []
    for ax, name in zip(axes[0], names):
        w = res.workloads[name]
        for g, (key, _) in enumerate(keys):
            for k, s in enumerate(res.servers):
                values = res.values(name, s, latency(key))
                every += values
                bar_group(ax, g + (k - (len(res.servers) - 1) / 2) * width, width, res, s, values, log=True)
        ax.set_xticks(range(len(keys)))
        ax.set_xticklabels([label for _, label in keys])
        ax.set_title(f"{w['subscribers']:,} subscribers, {w['rate']:,.0f} events/s", fontsize=9)
        ax.grid(axis="y", color="#dddddd")
        ax.set_axisbelow(True)
    # Room above the tallest whisker for its rotated label.
    log_axis(axes[0][0].yaxis, every, room=3)
    axes[0][0].set_ylabel("latency, ms (log scale)")
    finish(fig, "Latency at a fixed event rate: event time to receipt (lower is better)", res, path)
    return None


def cost(res, path):
    names = [n for n in res.order if any(res.values(n, s, cpu_ms_per_million) for s in res.servers)]
    if not names:
        return "no workload with the server's CPU time"
    height = 0.8 / len(res.servers)
    fig, ax = plt.subplots(figsize=(8, 1.6 + 0.3 * len(names) * len(res.servers)))
    fig.subplots_adjust(top=top(fig), left=0.3, right=0.93, bottom=0.6 / fig.get_figheight())
    for g, name in enumerate(names):
        for k, s in enumerate(res.servers):
            bar_group(ax, g + (k - (len(res.servers) - 1) / 2) * height, height, res, s,
                      res.values(name, s, cpu_ms_per_million), horizontal=True)
    ax.set_yticks(range(len(names)))
    ax.set_yticklabels([textwrap.fill(res.workloads[n].get("title", n), 34) for n in names], fontsize=8)
    ax.invert_yaxis()
    log_axis(ax.xaxis, [v for n in names for s in res.servers for v in res.values(n, s, cpu_ms_per_million)], room=2)
    # Several decades of 1-2-5 ticks: short labels ("20 k"), slanted, so
    # that neighbours do not run together.
    ax.xaxis.set_major_formatter(FuncFormatter(tick))
    plt.setp(ax.get_xticklabels(), rotation=35, ha="right", rotation_mode="anchor")
    ax.set_xlabel("server CPU-ms per million delivered messages (log scale)")
    ax.grid(axis="x", color="#dddddd")
    ax.set_axisbelow(True)
    finish(fig, "Cost: server CPU time per million delivered messages (lower is better)", res, path)
    return None


def rss(res, path):
    names = [n for n in res.order if res.workloads[n].get("rate") and not n.startswith(("compressed", "filtered"))]
    names.sort(key=lambda n: res.workloads[n]["subscribers"])
    if not names:
        return "no fixed-rate workload"
    fig, ax = plt.subplots(figsize=(8, 4.8))
    fig.subplots_adjust(top=top(fig), left=0.1, right=0.98, bottom=0.12)
    width = 0.8 / len(res.servers)
    for g, name in enumerate(names):
        for k, s in enumerate(res.servers):
            bar_group(ax, g + (k - (len(res.servers) - 1) / 2) * width, width, res, s,
                      res.values(name, s, peak_rss_mib))
    ax.set_xticks(range(len(names)))
    ax.set_xticklabels([f"{res.workloads[n]['subscribers']:,} subscribers\n{res.workloads[n]['rate']:,.0f} events/s"
                        for n in names])
    ax.set_ylabel("server peak RSS, MiB")
    ax.margins(y=0.12)
    ax.grid(axis="y", color="#dddddd")
    ax.set_axisbelow(True)
    finish(fig, "Memory: server peak resident set at a fixed event rate (lower is better)", res, path)
    return None


CHARTS = [("throughput.png", throughput), ("latency.png", latency_chart), ("cost.png", cost), ("rss.png", rss)]


def draw(data, out_dir):
    """Writes every chart the data allows into out_dir; returns the paths
    written and the reasons for the ones left out."""
    res = Results(data)
    os.makedirs(out_dir, exist_ok=True)
    written, skipped = [], []
    for name, fn in CHARTS:
        path = os.path.join(out_dir, name)
        why = fn(res, path)
        if why:
            skipped.append(f"{name}: {why}")
        else:
            written.append(path)
    return written, skipped


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    with open(sys.argv[1]) as f:
        data = json.load(f)
    written, skipped = draw(data, sys.argv[2])
    for p in written:
        print(f"charts: wrote {p}")
    for s in skipped:
        print(f"charts: no {s}")
    return 0 if written else 1


if __name__ == "__main__":
    sys.exit(main())
