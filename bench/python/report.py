"""Tables printed and the plot written by the comparison benchmark."""

import math


def fmt(value, digits=3):
    if value is None:
        return "-"
    if isinstance(value, str):
        return value
    if value == 0:
        return "0"
    if math.isnan(value):
        return "nan"
    magnitude = abs(value)
    if 1e-3 <= magnitude < 1e4:
        return f"{value:.{digits}g}" if magnitude < 1 else f"{value:.{max(digits, 3)}g}"
    return f"{value:.{digits - 1}e}"


def table(headers, rows):
    """A Markdown table, columns padded so that it reads in a terminal too."""
    cells = [[str(c) for c in row] for row in rows]
    widths = [max(len(h), *(len(r[i]) for r in cells)) if cells else len(h)
              for i, h in enumerate(headers)]
    line = lambda row: "| " + " | ".join(c.ljust(w) for c, w in zip(row, widths)) + " |"
    out = [line(headers), "|" + "|".join("-" * (w + 2) for w in widths) + "|"]
    out += [line(r) for r in cells]
    return "\n".join(out)


def memory_table(memory_rows):
    """memory_rows: (name, large MemoryUse, nominal, runtime bytes, model MemoryUse)."""
    headers = ["optimizer", "bytes/element, one 2^20 tensor", "param", "grad", "state tensors",
               "native records", "host runtime count", "nominal (memory_savings)",
               "bytes/element, transformer"]
    rows = []
    for name, large, nominal, runtime_bytes, model in memory_rows:
        if large is None:
            rows.append([name, "not implemented"] + ["-"] * 7)
            continue
        per = large.per_element
        check = "-"
        if runtime_bytes is not None:
            check = fmt(runtime_bytes / large.elements, 4)
        rows.append([name, fmt(per(), 4), fmt(per("parameter"), 4), fmt(per("gradient"), 4),
                     fmt(per("state"), 4), fmt(per("native"), 4), check,
                     fmt(nominal, 4),
                     fmt(model.per_element(), 4) if model is not None else "-"])
    return table(headers, rows)


TRAINING_COLUMNS = [
    ("digits", "train loss"), ("digits", "held-out loss"), ("digits", "distance"),
    ("transformer", "train loss"), ("transformer", "held-out loss"), ("transformer", "distance"),
]
PROBE_COLUMNS = [
    ("small-update", "excess loss left"), ("small-update", "distance"),
    ("sub-ulp", "sub-ulp kept"),
    ("zero-grad", "zero-grad drift mean"), ("zero-grad", "zero-grad drift max"),
]


def _cell(result, figure):
    if result is None:
        return "-"
    if result.status != "ok":
        return result.status if result.status == "not implemented" else "failed"
    if figure == "distance":
        return fmt(result.distance[-1][1]) if result.distance else "-"
    return fmt(result.figures.get(figure))


def results_table(names, results, columns, replays=None):
    """One row per optimizer name; `results` maps (name, problem) to a RunResult,
    `replays` (label, family) rows of the float64 replays first."""
    headers = ["optimizer"] + [f"{problem}: {figure}" for problem, figure in columns]
    rows = []
    for label, lookup in replays or []:
        rows.append([label] + [fmt(lookup(problem, figure)) for problem, figure in columns])
    for name in names:
        rows.append([name] + [_cell(results.get((name, problem)), figure)
                              for problem, figure in columns])
    return table(headers, rows)


def plot(path, candidates, results, memory_rows, problems_titles):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    names = [c.name for c in candidates]
    # One colour per optimizer, shared by its native (solid) and fallback (dashed)
    # runs; peers dotted.
    palette = list(matplotlib.colormaps["tab10"].colors) + ["black", "gold", "teal", "navy"]
    kinds = []
    for c in candidates:
        kind = c.name.removesuffix(" native").removesuffix(" fallback")
        if kind not in kinds:
            kinds.append(kind)
    colour = {c.name: palette[kinds.index(c.name.removesuffix(" native").removesuffix(" fallback"))
                              % len(palette)] for c in candidates}
    style = {c.name: ("-" if c.native else "--" if c.origin == "kestravine" else ":")
             for c in candidates}

    fig, axes = plt.subplots(2, 3, figsize=(16, 9.5))
    for ax, problem in zip(axes[0], ("digits", "transformer", "small-update")):
        for name in names:
            result = results.get((name, problem))
            if result is None or result.status != "ok" or not result.distance:
                continue
            steps, values = zip(*result.distance)
            ax.plot(steps, [max(v, 1e-12) for v in values], style[name], color=colour[name],
                    label=name, linewidth=1.4)
        ax.set_yscale("log")
        ax.set_xlabel("step")
        ax.set_ylabel("distance from float64 replay")
        ax.set_title(problems_titles.get(problem, problem))
        ax.grid(True, which="major", alpha=0.3)

    measured = [(n, large) for n, large, *_ in memory_rows if large is not None]
    ax = axes[1][0]
    bottom = [0.0] * len(measured)
    for part, shade in (("parameter", "#4c72b0"), ("gradient", "#8da0cb"),
                        ("state", "#dd8452"), ("native", "#c44e52")):
        heights = [m.per_element(part) for _, m in measured]
        ax.barh(range(len(measured)), heights, left=bottom, color=shade, label=part)
        bottom = [b + h for b, h in zip(bottom, heights)]
    nominal = {n: nom for n, _, nom, *_ in memory_rows}
    for i, (n, _) in enumerate(measured):
        if nominal.get(n) is not None:
            ax.plot(nominal[n], i, "k|", markersize=14)
    ax.axvline(16, color="grey", linewidth=0.8, linestyle=":")
    ax.set_xlim(0, max(bottom, default=16) + 2)
    ax.set_yticks(range(len(measured)), [n for n, _ in measured], fontsize=7)
    ax.invert_yaxis()
    ax.set_xlabel("bytes per element (|: nominal, memory_savings())")
    ax.set_title("memory held, one 2^20-element tensor")
    ax.legend(fontsize=7, loc="lower right")

    for ax, problem, figure, title, log in (
        (axes[1][1], "sub-ulp", "sub-ulp kept", "share of sub-ulp updates kept", False),
        (axes[1][2], "zero-grad", "zero-grad drift max", "max |drift| of zero-gradient weights",
         True),
    ):
        rows = [(n, results.get((n, problem))) for n in names]
        rows = [(n, r.figures[figure]) for n, r in rows if r is not None and r.status == "ok"]
        floor = 1e-7 if log else 0.0
        values = [abs(v) if log else v for _, v in rows]
        ax.barh(range(len(rows)), [max(v - floor, 0.0) for v in values],
                color=[colour[n] for n, _ in rows], left=floor)
        for i, v in enumerate(values):
            ax.text(max(v, floor) * (1.3 if log else 1.0) + (0 if log else 0.01), i, fmt(v),
                    va="center", fontsize=7)
        ax.set_yticks(range(len(rows)), [n for n, _ in rows], fontsize=7)
        ax.invert_yaxis()
        if log:
            ax.set_xscale("log")
            ax.set_xlim(floor, 10)
        else:
            ax.set_xlim(0, 1.2)
        ax.set_title(title)

    handles, labels = axes[0][0].get_legend_handles_labels()
    for ax in axes[0][1:]:
        for h, l in zip(*ax.get_legend_handles_labels()):
            if l not in labels:
                handles.append(h)
                labels.append(l)
    fig.legend(handles, labels, loc="upper center", ncol=6, fontsize=7, frameon=False)
    fig.tight_layout(rect=(0, 0, 1, 0.93))
    fig.savefig(path, dpi=72)
    plt.close(fig)
