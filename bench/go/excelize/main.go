// The reference workbook writer of the report and xlsx benchmarks: the
// workbook a Go service would write with excelize, from a description of
// the cells, styles, merges, sizes, margins and pictures that the C++
// benchmark dumps from one drawn workbook model (see
// bench/xlsx_reference.h). The description is read before timing starts.
//
//	excelize-ref stream DESC ROUNDS   a report through excelize's StreamWriter
//	excelize-ref book DESC SECONDS    a bill through excelize's cell API, as often
//	                                  as fits in SECONDS
//
// Prints one line: the best wall time of a workbook in ms, the most the
// resident memory grew while one was written (KiB), the file's size, and
// the CPU time (user + system) per workbook in ms.
package main

import (
	"bufio"
	"bytes"
	"fmt"
	_ "image/jpeg"
	_ "image/png"
	"os"
	"runtime"
	"strconv"
	"strings"
	"sync/atomic"
	"syscall"
	"time"

	"github.com/xuri/excelize/v2"
)

type style struct {
	top, left, right, bottom bool
	horizontal, vertical     string
	bold                     bool
	size                     float64
	family                   string
}

type cell struct {
	col, style int
	kind       byte // 't' text, 'n' number, 'b' blank
	text       string
	number     float64
}

type picture struct {
	col, row int
	path     string
	opts     excelize.GraphicOptions
}

type book struct {
	font     string
	styles   []style
	widths   map[int]float64
	heights  map[int]float64
	rows     map[int][]cell
	lastRow  int
	merges   [][2]string
	margins  [6]float64 // top left right bottom header footer
	pictures []picture
}

func unquote(s string) string {
	u, err := strconv.Unquote(s)
	if err != nil {
		panic(fmt.Sprintf("bad text %s: %v", s, err))
	}
	return u
}

func atoi(s string) int {
	n, err := strconv.Atoi(s)
	if err != nil {
		panic(err)
	}
	return n
}

func atof(s string) float64 {
	f, err := strconv.ParseFloat(s, 64)
	if err != nil {
		panic(err)
	}
	return f
}

// The description: one record a line, fields split by tabs.
func read(path string) *book {
	f, err := os.Open(path)
	if err != nil {
		panic(err)
	}
	defer f.Close()
	b := &book{widths: map[int]float64{}, heights: map[int]float64{}, rows: map[int][]cell{}}
	sc := bufio.NewScanner(f)
	sc.Buffer(make([]byte, 1<<20), 1<<26)
	for sc.Scan() {
		p := strings.Split(sc.Text(), "\t")
		switch p[0] {
		case "font":
			b.font = unquote(p[1])
		case "style":
			b.styles = append(b.styles, style{
				top: p[1] == "1", left: p[2] == "1", right: p[3] == "1", bottom: p[4] == "1",
				horizontal: p[5], vertical: p[6], bold: p[7] == "1", size: atof(p[8]),
				family: unquote(p[9]),
			})
		case "width":
			b.widths[atoi(p[1])] = atof(p[2])
		case "height":
			b.heights[atoi(p[1])] = atof(p[2])
		case "merge":
			b.merges = append(b.merges, [2]string{p[1], p[2]})
		case "margins":
			for i := 0; i < 6; i++ {
				b.margins[i] = atof(p[i+1])
			}
		case "cell":
			row := atoi(p[1])
			c := cell{col: atoi(p[2]), style: atoi(p[3]), kind: p[4][0]}
			switch c.kind {
			case 't':
				c.text = unquote(p[5])
			case 'n':
				c.number = atof(p[5])
			}
			b.rows[row] = append(b.rows[row], c)
			if row > b.lastRow {
				b.lastRow = row
			}
		case "picture":
			pic := picture{col: atoi(p[1]), row: atoi(p[2]), path: unquote(p[3])}
			pic.opts = excelize.GraphicOptions{
				AutoFit: p[4] == "1", ScaleX: atof(p[5]), ScaleY: atof(p[6]),
				OffsetX: atoi(p[7]), OffsetY: atoi(p[8]), Positioning: p[9],
			}
			printObj, lockAspect, locked := p[10] == "1", p[11] == "1", p[12] == "1"
			pic.opts.PrintObject, pic.opts.LockAspectRatio, pic.opts.Locked = &printObj, lockAspect, &locked
			b.pictures = append(b.pictures, pic)
		}
	}
	if err := sc.Err(); err != nil {
		panic(err)
	}
	return b
}

func (s style) excelize(font string) *excelize.Style {
	out := &excelize.Style{Font: &excelize.Font{Bold: s.bold, Size: s.size, Family: s.family}}
	if out.Font.Family == "" {
		out.Font.Family = font
	}
	if out.Font.Size == 0 {
		out.Font.Size = 11
	}
	for _, side := range []struct {
		on   bool
		name string
	}{{s.top, "top"}, {s.left, "left"}, {s.right, "right"}, {s.bottom, "bottom"}} {
		if side.on {
			out.Border = append(out.Border, excelize.Border{Type: side.name, Color: "000000", Style: 1})
		}
	}
	if s.horizontal != "" || s.vertical != "" {
		out.Alignment = &excelize.Alignment{Horizontal: s.horizontal, Vertical: s.vertical}
	}
	return out
}

func (b *book) start() (*excelize.File, []int) {
	f := excelize.NewFile()
	if err := f.SetDefaultFont(b.font); err != nil {
		panic(err)
	}
	ids := []int{0}
	for _, s := range b.styles {
		id, err := f.NewStyle(s.excelize(b.font))
		if err != nil {
			panic(err)
		}
		ids = append(ids, id)
	}
	// Sheet settings come before the stream: set after it, they would have
	// excelize read the streamed sheet back.
	m := b.margins
	if err := f.SetPageMargins("Sheet1", &excelize.PageLayoutMarginsOptions{
		Top: &m[0], Left: &m[1], Right: &m[2], Bottom: &m[3], Header: &m[4], Footer: &m[5],
	}); err != nil {
		panic(err)
	}
	return f, ids
}

func (b *book) finish(f *excelize.File) []byte {
	var out bytes.Buffer
	if _, err := f.WriteTo(&out); err != nil {
		panic(err)
	}
	return out.Bytes()
}

func value(c cell) interface{} {
	switch c.kind {
	case 't':
		return c.text
	case 'n':
		return c.number
	}
	return nil
}

// A report through the StreamWriter: widths first, then the rows in order
// (each with its height), then the merges.
func (b *book) stream() []byte {
	f, ids := b.start()
	sw, err := f.NewStreamWriter("Sheet1")
	if err != nil {
		panic(err)
	}
	for col, w := range b.widths {
		if err := sw.SetColWidth(col+1, col+1, w); err != nil {
			panic(err)
		}
	}
	last := b.lastRow
	for r := range b.heights {
		if r > last {
			last = r
		}
	}
	for r := 0; r <= last; r++ {
		cells := b.rows[r]
		h, sized := b.heights[r]
		if len(cells) == 0 && !sized {
			continue
		}
		width := 0
		if len(cells) > 0 {
			width = cells[len(cells)-1].col + 1
		}
		values := make([]interface{}, width)
		for _, c := range cells {
			values[c.col] = excelize.Cell{StyleID: ids[c.style], Value: value(c)}
		}
		opts := []excelize.RowOpts{}
		if sized {
			opts = append(opts, excelize.RowOpts{Height: h, Hidden: h == 0})
		}
		name, _ := excelize.CoordinatesToCellName(1, r+1)
		if err := sw.SetRow(name, values, opts...); err != nil {
			panic(err)
		}
	}
	for _, m := range b.merges {
		if err := sw.MergeCell(m[0], m[1]); err != nil {
			panic(err)
		}
	}
	if err := sw.Flush(); err != nil {
		panic(err)
	}
	return b.finish(f)
}

// A bill through the cell API, pictures included.
func (b *book) cells(images map[string][]byte) []byte {
	f, ids := b.start()
	for col, w := range b.widths {
		name, _ := excelize.ColumnNumberToName(col + 1)
		if err := f.SetColWidth("Sheet1", name, name, w); err != nil {
			panic(err)
		}
	}
	for r, h := range b.heights {
		if err := f.SetRowHeight("Sheet1", r+1, h); err != nil {
			panic(err)
		}
	}
	for _, m := range b.merges {
		if err := f.MergeCell("Sheet1", m[0], m[1]); err != nil {
			panic(err)
		}
	}
	for r, cells := range b.rows {
		for _, c := range cells {
			name, _ := excelize.CoordinatesToCellName(c.col+1, r+1)
			if v := value(c); v != nil {
				if err := f.SetCellValue("Sheet1", name, v); err != nil {
					panic(err)
				}
			}
			if c.style != 0 {
				if err := f.SetCellStyle("Sheet1", name, name, ids[c.style]); err != nil {
					panic(err)
				}
			}
		}
	}
	for _, p := range b.pictures {
		name, _ := excelize.CoordinatesToCellName(p.col+1, p.row+1)
		opts := p.opts
		if err := f.AddPictureFromBytes("Sheet1", name, &excelize.Picture{
			Extension: p.path[strings.LastIndex(p.path, "."):], File: images[p.path], Format: &opts,
		}); err != nil {
			panic(err)
		}
	}
	return b.finish(f)
}

func rssKiB() int64 {
	data, err := os.ReadFile("/proc/self/statm")
	if err != nil {
		return 0
	}
	fields := strings.Fields(string(data))
	pages, _ := strconv.ParseInt(fields[1], 10, 64)
	return pages * int64(os.Getpagesize()) / 1024
}

func cpu() time.Duration {
	var ru syscall.Rusage
	syscall.Getrusage(syscall.RUSAGE_SELF, &ru)
	return time.Duration(ru.Utime.Nano() + ru.Stime.Nano())
}

// One workbook with the resident memory sampled every millisecond: its
// time, how far the memory rose, and its size.
func measured(write func() []byte) (time.Duration, int64, int) {
	runtime.GC()
	base := rssKiB()
	var peak atomic.Int64
	peak.Store(base)
	done := make(chan struct{})
	sampled := make(chan struct{})
	go func() {
		defer close(sampled)
		for {
			select {
			case <-done:
				return
			case <-time.After(time.Millisecond):
				if now := rssKiB(); now > peak.Load() {
					peak.Store(now)
				}
			}
		}
	}()
	start := time.Now()
	out := write()
	took := time.Since(start)
	close(done)
	<-sampled
	if now := rssKiB(); now > peak.Load() {
		peak.Store(now)
	}
	return took, peak.Load() - base, len(out)
}

func main() {
	if len(os.Args) != 4 {
		fmt.Fprintln(os.Stderr, "usage: excelize-ref stream|book DESC ROUNDS|SECONDS")
		os.Exit(2)
	}
	b := read(os.Args[2])
	best, most, size, n := time.Duration(1<<62), int64(0), 0, 0
	cpuStart := cpu()
	switch os.Args[1] {
	case "stream":
		rounds := atoi(os.Args[3])
		for n = 0; n < rounds; n++ {
			took, grew, bytes := measured(b.stream)
			best, size = min(best, took), bytes
			most = max(most, grew)
		}
	case "book":
		images := map[string][]byte{}
		for _, p := range b.pictures {
			data, err := os.ReadFile(p.path)
			if err != nil {
				panic(err)
			}
			images[p.path] = data
		}
		write := func() []byte { return b.cells(images) }
		cpuStart = cpu()
		until := time.Now().Add(time.Duration(atof(os.Args[3]) * float64(time.Second)))
		for ; n == 0 || time.Now().Before(until); n++ {
			start := time.Now()
			size = len(write())
			best = min(best, time.Since(start))
		}
	default:
		fmt.Fprintln(os.Stderr, "unknown mode", os.Args[1])
		os.Exit(2)
	}
	perBook := float64(cpu()-cpuStart) / float64(n) / 1e6
	fmt.Printf("ms=%.3f peak_kib=%d bytes=%d cpu_ms=%.3f workbooks=%d\n",
		float64(best)/1e6, most, size, perBook, n)
}
