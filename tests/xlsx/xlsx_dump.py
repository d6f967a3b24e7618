#!/usr/bin/python3
"""Reads an xlsx file with openpyxl (and its drawing part with the standard
zip and XML readers) and prints what it holds as JSON: the sheets, every
cell's value, font, borders and alignment, the merged ranges, row heights,
column widths, page margins and page setup, and the pictures' anchors and
flags."""
import json
import re
import sys
import zipfile
import xml.etree.ElementTree as ET

import openpyxl

XDR = "{http://schemas.openxmlformats.org/drawingml/2006/spreadsheetDrawing}"
A = "{http://schemas.openxmlformats.org/drawingml/2006/main}"
MAIN = "{http://schemas.openxmlformats.org/spreadsheetml/2006/main}"


def unescape(v):
    """Texts in the file write characters XML cannot hold as _xHHHH_ (a
    literal "_x" as _x005F_); openpyxl 3.0 leaves them so."""
    if not isinstance(v, str):
        return v
    return re.sub(r"_x([0-9A-Fa-f]{4})_", lambda m: chr(int(m.group(1), 16)), v)


def side(s):
    if s is None or s.style is None:
        return None
    return {"style": s.style, "color": s.color.rgb if s.color is not None else None}


def pictures(path):
    out = []
    with zipfile.ZipFile(path) as z:
        names = [n for n in z.namelist() if n.startswith("xl/drawings/") and n.endswith(".xml")]
        for name in sorted(names):
            root = ET.fromstring(z.read(name))
            for anchor in root:
                frm = anchor.find(XDR + "from")
                to = anchor.find(XDR + "to")
                pic = anchor.find(XDR + "pic")
                locks = pic.find(f"{XDR}nvPicPr/{XDR}cNvPicPr/{A}picLocks") if pic is not None else None
                client = anchor.find(XDR + "clientData")
                ext = pic.find(f"{XDR}spPr/{A}xfrm/{A}ext") if pic is not None else None
                out.append({
                    "kind": anchor.tag.replace(XDR, ""),
                    "editAs": anchor.get("editAs"),
                    "col": int(frm.find(XDR + "col").text),
                    "row": int(frm.find(XDR + "row").text),
                    "colOff": int(frm.find(XDR + "colOff").text),
                    "rowOff": int(frm.find(XDR + "rowOff").text),
                    "toCol": int(to.find(XDR + "col").text) if to is not None else None,
                    "toRow": int(to.find(XDR + "row").text) if to is not None else None,
                    "toColOff": int(to.find(XDR + "colOff").text) if to is not None else None,
                    "cx": int(ext.get("cx")) if ext is not None else None,
                    "cy": int(ext.get("cy")) if ext is not None else None,
                    "noChangeAspect": locks.get("noChangeAspect") if locks is not None else None,
                    "fLocksWithSheet": client.get("fLocksWithSheet") if client is not None else None,
                    "fPrintsWithSheet": client.get("fPrintsWithSheet") if client is not None else None,
                    "descr": pic.find(f"{XDR}nvPicPr/{XDR}cNvPr").get("descr") if pic is not None else None,
                    "link": pic is not None and pic.find(f"{XDR}nvPicPr/{XDR}cNvPr/{A}hlinkClick") is not None,
                })
        media = [n for n in z.namelist() if n.startswith("xl/media/")]
    return out, media


def main(path):
    wb = openpyxl.load_workbook(path)
    ws = wb.active
    # Styles as the file gives them to each cell: openpyxl reformats the
    # cells inside merged ranges, so their own style is looked up by the
    # style index the sheet part writes on each cell.
    cells = {}
    with zipfile.ZipFile(path) as z:
        sheet_xml = ET.fromstring(z.read("xl/worksheets/sheet1.xml"))
        shared = []
        if "xl/sharedStrings.xml" in z.namelist():
            for si in ET.fromstring(z.read("xl/sharedStrings.xml")).iter(MAIN + "si"):
                shared.append("".join(t.text or "" for t in si.iter(MAIN + "t")))
    for c in sheet_xml.iter(MAIN + "c"):
        ref = c.get("r")
        xf = wb._cell_styles[int(c.get("s", "0"))]
        font = wb._fonts[xf.fontId]
        border = wb._borders[xf.borderId]
        align = wb._alignments[xf.alignmentId]
        cell = ws[ref]
        # Values straight from the file, texts shared or inline (openpyxl 3.0 undoes the _xHHHH_
        # escapes of some texts and not of others).
        v = c.find(MAIN + "v")
        inline = c.find(MAIN + "is")
        value, kind = None, None
        if v is not None and c.get("t") == "s":
            value, kind = unescape(shared[int(v.text)]), "s"
        elif inline is not None and c.get("t") == "inlineStr":
            value, kind = unescape("".join(t.text or "" for t in inline.iter(MAIN + "t"))), "s"
        elif v is not None:
            value, kind = float(v.text), "n"
        cells[ref] = {
            "value": value,
            "type": kind,
            "font": {"name": font.name, "size": font.sz, "bold": bool(font.b)},
            "border": {k: side(getattr(border, k)) for k in ("top", "left", "right", "bottom")},
            "horizontal": align.horizontal,
            "vertical": align.vertical,
            "wrap": bool(align.wrap_text),
            "numberFormat": getattr(cell, "number_format", None),
        }
    cols = {}
    for dim in ws.column_dimensions.values():
        if dim.width is None or not dim.customWidth:
            continue
        for i in range(dim.min, dim.max + 1):
            cols[openpyxl.utils.get_column_letter(i)] = dim.width
    rows = {str(r): d.height for r, d in ws.row_dimensions.items() if d.height is not None}
    m = ws.page_margins
    pics, media = pictures(path)
    with zipfile.ZipFile(path) as z:
        styles = z.read("xl/styles.xml").decode()
    first_font = styles.split("<fonts", 1)[1].split("<font>", 1)[1].split("</font>", 1)[0]
    json.dump({
        "sheets": wb.sheetnames,
        "active": ws.title,
        "cells": cells,
        "merges": sorted(str(r) for r in ws.merged_cells.ranges),
        "rows": rows,
        "cols": cols,
        "margins": {k: getattr(m, k) for k in ("left", "right", "top", "bottom", "header", "footer")},
        "orientation": ws.page_setup.orientation,
        "paperSize": None if ws.page_setup.paperSize is None else int(ws.page_setup.paperSize),
        # Fitting as a spreadsheet program reads it: the page counts (1
        # each when the file leaves them out) count only with fitToPage.
        "fitToPage": bool(ws.sheet_properties.pageSetUpPr is not None and
                          ws.sheet_properties.pageSetUpPr.fitToPage),
        "fitToWidth": 1 if ws.page_setup.fitToWidth is None else int(ws.page_setup.fitToWidth),
        "fitToHeight": 1 if ws.page_setup.fitToHeight is None else int(ws.page_setup.fitToHeight),
        "pictures": pics,
        "media": media,
        "defaultFont": first_font,
    }, sys.stdout, ensure_ascii=False)


if __name__ == "__main__":
    main(sys.argv[1])
