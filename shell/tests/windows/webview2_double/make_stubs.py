#!/usr/bin/env python3
"""Writes webview2_stubs.h from the SDK's WebView2.h: for every interface I a class Stub_I that
derives from I and answers E_NOTIMPL to every method of I and of its bases (IUnknown's aside).
The double's objects derive from a stub and override what they act out, so the vtable order is
the header's own and no pure virtual is left. add_X/remove_X go to the object's event table
(events::subscribe/unsubscribe), so the double accepts every subscription the runtime would.

usage: make_stubs.py WebView2.h OUT.h
"""
import re
import sys

header, out = sys.argv[1], sys.argv[2]
text = open(header, encoding='utf-8', errors='replace').read()

# Only the C++ form of each interface: "MIDL_INTERFACE(...)\n Name : public Base\n { ... };"
interface = re.compile(
    r'MIDL_INTERFACE\("([0-9a-fA-F-]+)"\)\s*\n\s*(\w+)\s*:\s*public\s+(\w+)\s*\{\s*public:(.*?)\n\s*\};',
    re.S)
method = re.compile(r'virtual\s+HRESULT\s+STDMETHODCALLTYPE\s+(\w+)\s*\((.*?)\)\s*=\s*0\s*;', re.S)
comment = re.compile(r'/\*.*?\*/', re.S)

interfaces = {}
order = []
for m in interface.finditer(text):
    name, base, body = m.group(2), m.group(3), m.group(4)
    methods = []
    for mm in method.finditer(comment.sub('', body)):
        params = ' '.join(mm.group(2).split())
        methods.append((mm.group(1), params))
    interfaces[name] = (base, methods)
    order.append(name)
if len(order) < 100:
    sys.exit(f'make_stubs: only {len(order)} interfaces found in {header}')


def chain(name):
    names = []
    while name in interfaces:
        names.append(name)
        name = interfaces[name][0]
    if name != 'IUnknown':
        sys.exit(f'make_stubs: {names[-1]} derives from unknown {name}')
    return names


def param_names(params):
    if not params or params == 'void':
        return []
    return [re.search(r'(\w+)\s*$', p.strip()).group(1) for p in params.split(',')]


lines = [
    '#pragma once',
    '// Made at build time by make_stubs.py from the SDK\'s WebView2.h.',
    '#include <webview2_uuids.h>',
    '',
    '#include "shell/tests/windows/webview2_double/events.h"',
    '',
    'namespace webview2_double {',
    '#pragma GCC diagnostic push',
    '#pragma GCC diagnostic ignored "-Wunused-parameter"',
]
for name in order:
    names = chain(name)
    lines.append(f'class Stub_{name} : public {name}, public events::Table {{')
    lines.append('public:')
    lines.append(f'  using Interface = {name};')
    lines.append('  static bool implements(REFIID riid) {')
    tests = ' || '.join(f'riid == __uuidof({n})' for n in names + ['IUnknown'])
    lines.append(f'    return {tests};')
    lines.append('  }')
    seen = set()
    for n in reversed(names):
        for meth, params in interfaces[n][1]:
            if meth in seen:
                continue
            seen.add(meth)
            args = param_names(params)
            if meth.startswith('add_') and len(args) == 2:
                call = f'subscribe("{meth[4:]}", {args[0]}, {args[1]})'
            elif meth.startswith('remove_') and len(args) == 1:
                call = f'unsubscribe("{meth[7:]}", {args[0]})'
            else:
                call = 'E_NOTIMPL'
            lines.append(f'  HRESULT STDMETHODCALLTYPE {meth}({params}) override {{ return {call}; }}')
    lines.append('};')
lines += ['#pragma GCC diagnostic pop', '}  // namespace webview2_double', '']
new = '\n'.join(lines)
try:
    if open(out, encoding='utf-8').read() == new:
        sys.exit(0)
except OSError:
    pass
open(out, 'w', encoding='utf-8').write(new)
