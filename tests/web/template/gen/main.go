// Command gen renders the template cases with Go's html/template and
// text/template and writes the expected outputs for the C++ tests.
// Run by hand: go run . ../fixtures/cases_in.json ../fixtures/cases.json
package main

import (
	"bytes"
	"encoding/json"
	htmpl "html/template"
	"os"
	"strings"
	ttmpl "text/template"
)

type Case struct {
	Name     string          `json:"name"`
	Template string          `json:"template"`
	Data     json.RawMessage `json:"data,omitempty"`
	Text     bool            `json:"text,omitempty"`
	Want     *string         `json:"want,omitempty"`
	WantErr  bool            `json:"want_err,omitempty"`
}

type File struct {
	Common json.RawMessage `json:"common"`
	Cases  []Case          `json:"cases"`
}

// decode keeps integers as int, as the C++ engine reads JSON integers.
func decode(raw json.RawMessage) any {
	if len(raw) == 0 {
		return nil
	}
	d := json.NewDecoder(bytes.NewReader(raw))
	d.UseNumber()
	var v any
	if err := d.Decode(&v); err != nil {
		panic(err)
	}
	return convert(v)
}

func convert(v any) any {
	switch x := v.(type) {
	case json.Number:
		s := x.String()
		if !strings.ContainsAny(s, ".eE") {
			if i, err := x.Int64(); err == nil {
				return int(i)
			}
		}
		f, _ := x.Float64()
		return f
	case []any:
		for i := range x {
			x[i] = convert(x[i])
		}
		return x
	case map[string]any:
		for k := range x {
			x[k] = convert(x[k])
		}
		return x
	}
	return v
}

// The same trusted-value functions the C++ tests register.
var funcs = map[string]any{
	"trustHTML":   func(s string) htmpl.HTML { return htmpl.HTML(s) },
	"trustJS":     func(s string) htmpl.JS { return htmpl.JS(s) },
	"trustJSStr":  func(s string) htmpl.JSStr { return htmpl.JSStr(s) },
	"trustURL":    func(s string) htmpl.URL { return htmpl.URL(s) },
	"trustCSS":    func(s string) htmpl.CSS { return htmpl.CSS(s) },
	"trustAttr":   func(s string) htmpl.HTMLAttr { return htmpl.HTMLAttr(s) },
	"trustSrcset": func(s string) htmpl.Srcset { return htmpl.Srcset(s) },
}

func render(c *Case, common any) {
	data := common
	if len(c.Data) > 0 {
		data = decode(c.Data)
	}
	var buf bytes.Buffer
	var err error
	if c.Text {
		var t *ttmpl.Template
		t, err = ttmpl.New("t").Funcs(funcs).Parse(c.Template)
		if err == nil {
			err = t.Execute(&buf, data)
		}
	} else {
		var t *htmpl.Template
		t, err = htmpl.New("t").Funcs(funcs).Parse(c.Template)
		if err == nil {
			err = t.Execute(&buf, data)
		}
	}
	if err != nil {
		c.WantErr = true
		c.Want = nil
		return
	}
	s := buf.String()
	c.Want = &s
	c.WantErr = false
}

func main() {
	in, err := os.ReadFile(os.Args[1])
	if err != nil {
		panic(err)
	}
	var f File
	if err := json.Unmarshal(in, &f); err != nil {
		panic(err)
	}
	common := decode(f.Common)
	for i := range f.Cases {
		render(&f.Cases[i], common)
	}
	out, err := json.MarshalIndent(f, "", "  ")
	if err != nil {
		panic(err)
	}
	if err := os.WriteFile(os.Args[2], append(out, '\n'), 0o644); err != nil {
		panic(err)
	}
}
