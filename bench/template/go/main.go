// Command gobench renders ../page.html with Go's html/template on the same
// data as template_bench.cpp, from 1 and 8 goroutines, and prints MB/s.
// Run by hand: cd bench/template/go && go run . ../page.html
package main

import (
	"bytes"
	"fmt"
	"html/template"
	"os"
	"strconv"
	"sync"
	"time"
)

func pageData() map[string]any {
	rows := make([]any, 0, 2000)
	for i := 0; i < 2000; i++ {
		rows = append(rows, map[string]any{
			"ID":     i,
			"Active": i%3 != 0,
			"Name":   "Part <" + strconv.Itoa(i) + "> & \"co\"",
			"Query":  "size=" + strconv.Itoa(i%50) + " mm&grade=S355",
			"Price":  10.5 + float64(i)*0.25,
			"Weight": 1.0 + float64(i)/7.0,
		})
	}
	return map[string]any{
		"Title":  "Parts </title> list",
		"Sort":   "name asc",
		"Config": map[string]any{"units": "mm", "page": 1, "debug": false},
		"Rows":   rows,
	}
}

func main() {
	text, err := os.ReadFile(os.Args[1])
	if err != nil {
		panic(err)
	}
	t := template.Must(template.New("page.html").Parse(string(text)))
	data := pageData()
	var first bytes.Buffer
	if err := t.Execute(&first, data); err != nil {
		panic(err)
	}
	if len(os.Args) > 2 {
		os.WriteFile(os.Args[2], first.Bytes(), 0o644)
	}
	for _, threads := range []int{1, 8} {
		const perThread = 200
		start := time.Now()
		var wg sync.WaitGroup
		var total int64
		var mu sync.Mutex
		for g := 0; g < threads; g++ {
			wg.Add(1)
			go func() {
				defer wg.Done()
				var buf bytes.Buffer
				var n int64
				for k := 0; k < perThread; k++ {
					buf.Reset()
					if err := t.Execute(&buf, data); err != nil {
						panic(err)
					}
					n += int64(buf.Len())
				}
				mu.Lock()
				total += n
				mu.Unlock()
			}()
		}
		wg.Wait()
		secs := time.Since(start).Seconds()
		fmt.Printf("threads=%d page_bytes=%d MB/s=%.1f\n", threads, first.Len(), float64(total)/secs/1e6)
	}
}
