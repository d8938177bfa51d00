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


# The rows drawn, as the README's comparison table shows them: the native paths of
# kestravine's optimizers beside the optimizers users know. The fallback paths are
# float32 torch.optim's Adam and SGD in all but memory, so they are left to the printed
# tables. (label, candidate names, colour, marker); the first candidate present gives
# a row's bars, and a row's names all follow one update (AdamW's decay is off), so
# their curves lie on one another.
PLOT_ROWS = [
    ("float32 torch.optim.Adam", ["torch Adam fp32"], "black", "o"),
    ("Adam, AdamW native", ["Adam native", "AdamW native"], "#1f77b4", "o"),
    ("SGD native (vs float64 SGD)", ["SGD native"], "#17becf", "s"),
    ("CompactAdam native", ["CompactAdam native"], "#d62728", "^"),
    ("CompactAdam native, no error feedback", ["CompactAdam no-EF native"], "#ff7f0e", "v"),
    ("CompactEFTAdam native", ["CompactEFTAdam native"], "#9467bd", "D"),
    ("bitsandbytes Adam8bit", ["bnb Adam8bit"], "#2ca02c", "o"),
    ("torchao AdamW8bit", ["torchao AdamW8bit"], "#8c564b", "s"),
    ("torchao AdamW4bit", ["torchao AdamW4bit"], "#e377c2", "^"),
    ("torchao AdamWFp8", ["torchao AdamWFp8"], "#a6a600", "v"),
    ("torch-optimi AdamW, bf16 + Kahan", ["optimi AdamW bf16+Kahan"], "#7f7f7f", "D"),
]
FLOAT32_ADAM_BYTES = 16


def plot(path, candidates, results, memory_rows, problems_titles, references=None):
    """The comparison at a glance, each panel the quantity of a column of the README's
    table: distance from the float64 run over the steps of the two training problems
    (the table gives its end), bytes held per element, the excess loss left by the
    small-update probe, the share of sub-ulp updates kept and the largest drift of a
    zero-gradient weight. `references`: figures of the float64 Adam replay per problem,
    drawn as marks where they apply."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.lines import Line2D

    references = references or {}
    origin = {c.name: c.origin for c in candidates}
    rows = []  # (label, names present, colour, marker, dashed)
    for label, wanted, colour, marker in PLOT_ROWS:
        present = [n for n in wanted if n in origin]
        if present:
            rows.append((label, present, colour, marker, origin[present[0]] != "kestravine"))

    # Type sized for a README column of about 900 pixels, which shows this figure at
    # about three quarters of its size.
    style = {"font.size": 12, "axes.titlesize": 13.5, "axes.labelsize": 12,
             "xtick.labelsize": 11, "ytick.labelsize": 12, "legend.fontsize": 12}
    with plt.rc_context(style):
        _draw(plt, Line2D, path, rows, results, memory_rows, problems_titles, references)


def _draw(plt, Line2D, path, rows, results, memory_rows, problems_titles, references):
    def ok(name, problem):
        result = results.get((name, problem))
        return result if result is not None and result.status == "ok" else None

    fig = plt.figure(figsize=(12.5, 11))
    # The bar panels leave room at the left for the optimizers' names; the curves above
    # take the whole width.
    top = fig.add_gridspec(1, 3, width_ratios=[1, 1, 0.9], wspace=0.3,
                           left=0.07, right=0.99, top=0.97, bottom=0.62)
    bottom = fig.add_gridspec(1, 4, wspace=0.1, left=0.25, right=0.99, top=0.5, bottom=0.1)

    # Distance over the steps of the two training problems, one line per optimizer;
    # the other packages' dashed.
    for column, problem in enumerate(("digits", "transformer")):
        ax = fig.add_subplot(top[column])
        for label, names, colour, marker, dashed in rows:
            for name in names:
                result = ok(name, problem)
                if result is None or not result.distance:
                    continue
                steps, values = zip(*result.distance)
                ax.plot(steps, [max(v, 1e-12) for v in values], "--" if dashed else "-",
                        color=colour, marker=marker, markevery=4, markersize=6, linewidth=1.8)
        ax.set_yscale("log")
        ax.set_xlabel("step")
        ax.set_ylabel("distance from the float64 run")
        ax.set_title(problems_titles.get(problem, problem))
        ax.grid(True, which="major", alpha=0.3)
    legend = fig.add_subplot(top[2])
    legend.axis("off")
    legend.legend([Line2D([], [], color=c, marker=m, markersize=6, linewidth=2,
                          linestyle="--" if d else "-") for _, _, c, m, d in rows],
                  [label for label, *_ in rows], loc="center left", frameon=False,
                  borderaxespad=0, handlelength=2.6,
                  title="solid: kestravine\ndashed: other packages", title_fontsize=12)

    # One row per optimizer, shared by the four bar panels.
    def mark(ax, x, text):
        """A dotted reference line named just above the panel."""
        ax.axvline(x, color="black", linewidth=1.2, linestyle=":")
        ax.annotate(text, (x, 1), xycoords=("data", "axes fraction"), xytext=(0, 3),
                    textcoords="offset points", ha="center", va="bottom", fontsize=11)

    positions = range(len(rows))
    axes = [fig.add_subplot(bottom[0])]
    axes += [fig.add_subplot(bottom[i], sharey=axes[0]) for i in range(1, 4)]
    axes[0].set_yticks(list(positions), [label.replace(", ", ",\n", 1) if len(label) > 24
                                         else label for label, *_ in rows])
    for tick, (_, _, colour, _, _) in zip(axes[0].get_yticklabels(), rows):
        tick.set_color(colour)
    axes[0].invert_yaxis()
    for ax in axes[1:]:
        ax.tick_params(labelleft=False)
    for ax in axes:
        ax.grid(True, axis="x", which="major", alpha=0.3)
        ax.set_axisbelow(True)

    ax = axes[0]
    memory = {name: large for name, large, *_ in memory_rows if large is not None}
    parts = (("parameter", "#4c72b0", "parameter"), ("gradient", "#8da0cb", "gradient"),
             ("state", "#dd8452", "optimizer state"), ("native", "#c44e52", "native record"))
    totals = []
    for i, (_, names, *_) in enumerate(rows):
        use = memory.get(names[0])
        left = 0.0
        for part, shade, _ in parts:
            if use is None:
                break
            width = use.per_element(part)
            ax.barh(i, width, left=left, color=shade, height=0.7)
            left += width
        totals.append(left if use is not None else None)
        if use is not None:
            ax.text(left + 0.6, i, fmt(left, 4), va="center", fontsize=11,
                    bbox=dict(facecolor="white", edgecolor="none", pad=0.5))
    ax.set_xlim(0, max([t for t in totals if t is not None], default=FLOAT32_ADAM_BYTES) + 10)
    mark(ax, FLOAT32_ADAM_BYTES, "float32 Adam")
    ax.set_xlabel("bytes per element")
    ax.set_title("memory held", pad=26)
    ax.legend([plt.Rectangle((0, 0), 1, 1, color=shade) for _, shade, _ in parts],
              [name for *_, name in parts], loc="upper center", ncol=2, fontsize=11,
              frameon=False, bbox_to_anchor=(0.5, -0.1), handlelength=1.2, columnspacing=0.8)

    floors = {"small-update": 1e-5, "zero-grad": 1e-5}
    for ax, problem, figure, title, xlabel in (
        (axes[1], "small-update", "excess loss left", "small-update probe",
         "excess loss left\n(final / initial)"),
        (axes[2], "sub-ulp", "sub-ulp kept", "sub-ulp updates", "share kept (%)"),
        (axes[3], "zero-grad", "zero-grad drift max", "zero-gradient weights",
         "largest drift |w - w_start|"),
    ):
        log = problem in floors
        floor = floors.get(problem, 0.0)
        for i, (_, names, colour, _, _) in enumerate(rows):
            result = ok(names[0], problem)
            if result is None:
                continue
            value = abs(result.figures[figure]) if log else 100 * result.figures[figure]
            ax.barh(i, max(value - floor, 0.0), left=floor, color=colour, height=0.7)
            if log:
                text = "0" if value == 0 else fmt(value, 2)
                at = max(value, floor) * 1.4
            else:
                text = "0" if value == 0 else f"{value:.0f} %" if value >= 1 else f"{value:.1g} %"
                at = value + 3
            ax.text(at, i, text, va="center", fontsize=11)
        if log:
            ax.set_xscale("log")
            ax.set_xlim(floor, 300 if problem == "small-update" else 10)
            ax.set_xticks([10.0 ** e for e in range(-4, 3 if problem == "small-update" else 1, 2)])
        else:
            ax.set_xlim(0, 140)
            ax.set_xticks([0, 50, 100])
        ax.set_xlabel(xlabel)
        ax.set_title(title, pad=26)
    reference = references.get("small-update", {}).get("excess loss left")
    if reference:
        mark(axes[1], reference, "float64 Adam")

    fig.savefig(path, dpi=100, bbox_inches="tight", pad_inches=0.15)
    plt.close(fig)
