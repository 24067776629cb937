#!/usr/bin/python3
"""Designs the analysis/synthesis prototype pair of the echo canceller's
filter bank and writes it as a C table.

The bank: 768 bands, hop 480, analysis prototype of 4608 taps (time order,
tap 4607 on the newest sample), synthesis prototype of 3360 taps (tap
480 j + n weights output sample n from the block of j frames ago). With every
band passed unchanged, output phase n is

    y = sum_p c_p(n) x[. - 1056 - 768 p],
    c_p(n) = 768 sum_j ws[480 j + n] wa[480 j + n + 3072 - 768 p],

so reconstruction with a 1056-sample delay asks c_0(n) = 1 and c_p(n) = 0
otherwise, for every n. The pair is found by alternating least squares: each
step fixes one prototype and solves exactly for the other, minimising the
reconstruction error plus weighted stop-band energy of both prototypes and
their response at the other band centres (62.5 Hz, 125 Hz, ...).

Run:  /usr/bin/python3 tools/aec_prototype_design/design.py audio/src/aec/prototype_tables.c
      (or build the target aec_prototype_tables); optional arguments:
      iterations, stop-band weight, edge weight, null weight.
Deterministic: the same run writes the same table.
"""
import sys

import numpy as np
import scipy.linalg as sla
import scipy.sparse as sp

N = 768            # transform length
R = 480            # hop
LA = 4608          # analysis taps
LS = 3360          # synthesis taps
DELAY = 1056
OFFSET = (LA - 1) - (DELAY + R - 1)   # 3072: t = u + OFFSET pairs for p = 0
BIN = 1.0 / N                       # one band in cycles per sample

ITERATIONS = 20
# Weights of the chosen design (the command line may override them to
# explore): stop-band weight relative to reconstruction, the weight of the
# stop band's first two bands, and of the nulls at the band centres.
STOPBAND_WEIGHT = 30.0
EDGE_WEIGHT = 3000.0
NULL_WEIGHT = 1.0e5


def stopband_toeplitz(length, bands):
    """Quadratic form of the weighted stop-band energy:
    sum over (f_lo, weight) of weight * integral_{f_lo}^{1/2} |W(f)|^2 df."""
    d = np.arange(length, dtype=np.float64)
    col = np.zeros(length)
    for f_lo, weight in bands:
        c = np.empty(length)
        c[0] = 1.0 - 2.0 * f_lo
        c[1:] = -np.sin(2 * np.pi * f_lo * d[1:]) / (np.pi * d[1:])
        col += weight * c
    return sla.toeplitz(col)


def bin_null_form(length):
    """Quadratic form of the response at every nonzero band centre: the
    variance of the 768 polyphase sums (sum_t w[t] with t = r mod 768)."""
    r = np.arange(length) % N
    return (r[:, None] == r[None, :]).astype(np.float64) - 1.0 / N


def pairing():
    """Rows (n, p) of the reconstruction equations with their (u, t) pairs."""
    rows, us, ts, target = [], [], [], []
    row_of = {}
    for n in range(R):
        for j in range(LS // R):
            u = R * j + n
            for p in range(-2, 12):
                t = u + OFFSET - N * p
                if 0 <= t < LA:
                    key = (n, p)
                    if key not in row_of:
                        row_of[key] = len(target)
                        target.append(1.0 if p == 0 else 0.0)
                    rows.append(row_of[key])
                    us.append(u)
                    ts.append(t)
    return (np.array(rows), np.array(us), np.array(ts), np.array(target))


def initial_analysis():
    """A smooth low-pass, peaking about 1100 samples before the newest
    tap, as a starting point."""
    t = np.arange(LA, dtype=np.float64)
    centre = 3500.0
    x = (t - centre) / N
    # Windowed sinc of one band width, skewed window.
    sinc = np.sinc(x * 1.2)
    left = np.exp(-0.5 * ((t - centre) / 900.0) ** 2)
    right = np.exp(-0.5 * ((t - centre) / 450.0) ** 2)
    win = np.where(t < centre, left, right)
    w = sinc * win
    return w / w.sum() * 2.0


def solve(matrix_rows, matrix_cols, values, nunk, target, quad, weight_pr):
    a = sp.csr_matrix((values, (matrix_rows, matrix_cols)), shape=(len(target), nunk))
    normal = (a.T @ a).toarray() * weight_pr + quad
    rhs = a.T @ target * weight_pr
    return sla.solve(normal, rhs, assume_a='pos')


def reconstruction(wa, ws, rows, us, ts, target):
    vals = N * ws[us] * wa[ts]
    c = np.bincount(rows, weights=vals, minlength=len(target))
    return c - target


def response_db(w, freqs_hz):
    t = np.arange(len(w))
    dc = abs(w.sum())
    out = []
    for f in freqs_hz:
        v = abs(np.sum(w * np.exp(-2j * np.pi * f / 48000.0 * t)))
        out.append(20 * np.log10(v / dc))
    return out


def worst_sidelobes_db(w):
    """Largest response (dB re DC) in the band ranges [1, 2), [2, 8),
    [8, 16) and [16, 384] bands: between the band centres, not only at
    them."""
    h = np.abs(np.fft.rfft(w, N * 64))
    h = 20 * np.log10(h / h[0] + 1e-30)
    f = np.arange(len(h)) / 64.0
    return [h[(f >= lo) & (f < hi)].max() for lo, hi in ((1, 2), (2, 8), (8, 16), (16, 385))]


def main():
    out_path = sys.argv[1] if len(sys.argv) > 1 else 'prototype_tables.c'
    iterations = int(sys.argv[2]) if len(sys.argv) > 2 else ITERATIONS
    rows, us, ts, target = pairing()

    edge = float(sys.argv[4]) if len(sys.argv) > 4 else EDGE_WEIGHT
    qa = stopband_toeplitz(LA, [(0.85 * BIN, edge), (2.0 * BIN, 10.0), (8.0 * BIN, 100.0)])
    qs = stopband_toeplitz(LS, [(0.9 * BIN, edge), (2.0 * BIN, 10.0)])
    null = float(sys.argv[5]) if len(sys.argv) > 5 else NULL_WEIGHT
    if null:
        qa += null * bin_null_form(LA)
        qs += null * bin_null_form(LS)
    lam_a = float(sys.argv[3]) if len(sys.argv) > 3 else STOPBAND_WEIGHT
    lam_s = lam_a * 1e-6
    weight_pr = 1.0

    wa = initial_analysis()
    ws = None
    for it in range(iterations):
        ws = solve(rows, us, N * wa[ts], LS, target, lam_s * qs, weight_pr)
        wa = solve(rows, ts, N * ws[us], LA, target, lam_a * qa, weight_pr)
        # Keep the analysis DC sum at 2 (the scale moves freely between
        # the two prototypes).
        s = wa.sum() / 2.0
        wa /= s
        ws *= s
        err = reconstruction(wa, ws, rows, us, ts, target)
        if True:
            print(f'iteration {it}: reconstruction rms {np.sqrt(np.mean(err**2)):.3e} '
                  f'max {np.max(np.abs(err)):.3e}', file=sys.stderr)

    err = reconstruction(wa, ws, rows, us, ts, target)
    print(f'analysis DC sum {wa.sum():.6f}, peak tap {np.argmax(wa)}', file=sys.stderr)
    print(f'synthesis DC sum {ws.sum():.6f}, peak tap {np.argmax(ws)}', file=sys.stderr)
    print('analysis response dB at 15.625/31.25/46.875/62.5/125/500/1000 Hz: ' +
          ' '.join(f'{v:.1f}' for v in response_db(wa, [15.625, 31.25, 46.875, 62.5, 125, 500, 1000])),
          file=sys.stderr)
    print('synthesis response dB at 31.25/62.5/125/500 Hz: ' +
          ' '.join(f'{v:.1f}' for v in response_db(ws, [31.25, 62.5, 125, 500])), file=sys.stderr)
    print('worst response dB in bands [1,2) [2,8) [8,16) [16,384]: analysis ' +
          ' '.join(f'{v:.1f}' for v in worst_sidelobes_db(wa)) + ', synthesis ' +
          ' '.join(f'{v:.1f}' for v in worst_sidelobes_db(ws)), file=sys.stderr)
    print(f'reconstruction max error {np.max(np.abs(err)):.3e}', file=sys.stderr)

    with open(out_path, 'w') as f:
        f.write('/* Prototype filters of the echo canceller\'s filter bank (time order).\n'
                ' * Generated by tools/aec_prototype_design/design.py; do not edit. */\n')
        f.write('#include "filterbank.h"\n\n')
        for name, w in (('aec_analysis_prototype', wa), ('aec_synthesis_prototype', ws)):
            f.write(f'const float {name}[{len(w)}] = {{\n')
            for i in range(0, len(w), 6):
                f.write('    ' + ' '.join('%.9ef,' % np.float32(v) for v in w[i:i + 6]) + '\n')
            f.write('};\n\n')


if __name__ == '__main__':
    main()
