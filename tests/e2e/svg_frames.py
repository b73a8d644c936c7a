"""The frames of a report's flamegraph SVG as its script draws them: the
frame data (a JSON object in the SVG) decoded into one dict per frame, in
pre-order, with the name as shown, the detail (the tooltip's second line),
the CSS class, the depth (0 for the root), the start and the count."""

import json
import re

_DATA = re.compile(r'<script type="application/json" id="frame-data"><!\[CDATA\[(.*?)\]\]></script>', re.S)


def svg_frames(svg_text):
    data = json.loads(_DATA.search(svg_text).group(1))
    labels, numbers = data["labels"], data["frames"]
    frames, ends = [], {}
    previous_depth, previous_start = -1, 0
    for i in range(0, len(numbers), 4):
        label = labels[numbers[i]] + ["", "", ""]
        if not isinstance(label[1], str):
            label[1] = data["prefixes"][label[1][0]] + label[1][1]
        depth = previous_depth + 1 - numbers[i + 1]
        gap, count = numbers[i + 2], numbers[i + 3]
        start = (previous_start if depth > previous_depth else ends[depth]) + gap
        ends[depth] = start + count
        previous_depth, previous_start = depth, start
        frames.append({"name": label[0], "detail": label[1], "class": label[2], "depth": depth, "start": start,
                       "count": count})
    return frames
