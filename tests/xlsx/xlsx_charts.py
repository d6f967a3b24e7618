#!/usr/bin/python3
"""Reads the charts of an xlsx file with the standard zip and XML readers
and prints them as JSON: per chart part (xl/charts/chartN.xml) its kind,
direction and grouping, its title, and each series' name, category and
value references with the values cached beside them; and the chart anchors
of the drawing parts (the cell of each chart's top-left corner)."""
import json
import sys
import zipfile
import xml.etree.ElementTree as ET

C = "{http://schemas.openxmlformats.org/drawingml/2006/chart}"
A = "{http://schemas.openxmlformats.org/drawingml/2006/main}"
XDR = "{http://schemas.openxmlformats.org/drawingml/2006/spreadsheetDrawing}"


def ref(node):
    if node is None:
        return None
    f = node.find(f".//{C}f")
    return f.text if f is not None else None


def cached(node):
    if node is None:
        return []
    pts = node.findall(f".//{C}pt")
    out = []
    for pt in sorted(pts, key=lambda p: int(p.get("idx"))):
        v = pt.find(C + "v").text
        try:
            out.append(float(v))
        except ValueError:
            out.append(v)
    return out


def text(node):
    if node is None:
        return None
    return "".join(t.text or "" for t in node.iter(A + "t"))


def chart(z, name):
    root = ET.fromstring(z.read(name))
    plot = root.find(f"{C}chart/{C}plotArea")
    kinds = [k for k in plot if k.tag.endswith("Chart")]
    kind = kinds[0]
    bar_dir = kind.find(C + "barDir")
    grouping = kind.find(C + "grouping")
    series = []
    for ser in kind.findall(C + "ser"):
        series.append({
            "name": ref(ser.find(C + "tx")),
            "nameCache": cached(ser.find(C + "tx")),
            "categories": ref(ser.find(C + "cat")),
            "categoryCache": cached(ser.find(C + "cat")),
            "values": ref(ser.find(C + "val")),
            "valueCache": cached(ser.find(C + "val")),
        })
    axes = [text(ax.find(C + "title")) for ax in plot if ax.tag in (C + "catAx", C + "valAx")]
    fonts = sorted({f.get("typeface") for f in root.iter(A + "latin")} |
                   {f.get("typeface") for f in root.iter(A + "ea")})
    return {
        "part": name,
        "kind": kind.tag.replace(C, ""),
        "barDir": bar_dir.get("val") if bar_dir is not None else None,
        "grouping": grouping.get("val") if grouping is not None else None,
        "title": text(root.find(f"{C}chart/{C}title")),
        "axes": axes,
        "fonts": fonts,
        "series": series,
    }


def main(path):
    with zipfile.ZipFile(path) as z:
        names = sorted(n for n in z.namelist() if n.startswith("xl/charts/chart"))
        charts = [chart(z, n) for n in names]
        anchors = []
        for name in sorted(n for n in z.namelist() if n.startswith("xl/drawings/drawing")):
            if not name.endswith(".xml"):
                continue
            for anchor in ET.fromstring(z.read(name)):
                if anchor.find(XDR + "graphicFrame") is None:
                    continue
                frm = anchor.find(XDR + "from")
                anchors.append({"col": int(frm.find(XDR + "col").text),
                                "row": int(frm.find(XDR + "row").text)})
    json.dump({"charts": charts, "anchors": anchors}, sys.stdout, ensure_ascii=False)


if __name__ == "__main__":
    main(sys.argv[1])
