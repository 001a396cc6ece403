"""How likely the best of many backtests is a fluke: deflated Sharpe ratio and PBO.

Every figure here works on daily returns and on the daily (not annualised) Sharpe ratio, mean
over standard deviation (ddof=1).

- ``probabilistic_sharpe``: the probability that the true Sharpe ratio exceeds ``benchmark``,
  given the observed one, the sample's length T, skewness and (non-excess) kurtosis:
  PSR = Z((SR - SR*) sqrt(T - 1) / sqrt(1 - skew SR + (kurtosis - 1) / 4 SR^2)).
- ``expected_max_sharpe``: the Sharpe ratio the best of N trials reaches by luck alone,
  SR0 = sqrt(V) ((1 - g) Z^-1(1 - 1/N) + g Z^-1(1 - 1/(N e))), V the variance (ddof=1) of the
  trials' Sharpe ratios and g the Euler-Mascheroni constant; 0 for a single trial.
- ``deflated_sharpe``: PSR against SR0.
- ``pbo``: the probability of backtest overfitting by combinatorially symmetric cross-validation:
  the days cut into S blocks (consecutive, sizes differing by one day at most), each choice of S/2
  blocks as the in-sample part and the rest out of sample; PBO is the share of these splits where
  the trial with the best in-sample Sharpe ratio ranks at or below the median out of sample
  (its rank r among N, 1 the worst and ties averaged, gives r / (N + 1) <= 1/2).
"""

from __future__ import annotations

import itertools
import math
import numbers
from collections.abc import Sequence
from typing import Any

import numpy as np
from scipy import stats

EULER_GAMMA = 0.5772156649015329
#: Blocks the days are cut into for PBO, unless said otherwise.
DEFAULT_BLOCKS = 16


def sharpe(returns: Any) -> float:
    """Daily Sharpe ratio: mean over standard deviation (ddof=1); NaN without variation."""
    r = np.asarray(returns, dtype="float64")
    if len(r) < 2:
        return math.nan
    sd = float(r.std(ddof=1))
    return float(r.mean()) / sd if sd > 0 else math.nan


def moments(returns: Any) -> tuple[float, float]:
    """Skewness and non-excess kurtosis (3 for a normal sample), both without bias correction."""
    r = np.asarray(returns, dtype="float64")
    return float(stats.skew(r)), float(stats.kurtosis(r, fisher=False))


def probabilistic_sharpe(returns: Any, benchmark: float = 0.0) -> float:
    """Probability that the true daily Sharpe ratio of ``returns`` exceeds ``benchmark``."""
    r = np.asarray(returns, dtype="float64")
    sr = sharpe(r)
    if not math.isfinite(sr) or not math.isfinite(benchmark):
        return math.nan
    skew, kurtosis = moments(r)
    spread = 1.0 - skew * sr + (kurtosis - 1.0) / 4.0 * sr * sr
    if not spread > 0:
        return math.nan
    z = (sr - benchmark) * math.sqrt(len(r) - 1) / math.sqrt(spread)
    return float(stats.norm.cdf(z))


def expected_max_sharpe(sharpes: Sequence[float]) -> float:
    """SR0: the expected best daily Sharpe ratio of ``len(sharpes)`` trials without skill."""
    values = np.asarray([s for s in sharpes if math.isfinite(s)], dtype="float64")
    n = len(values)
    if n == 0:
        return math.nan
    if n == 1:
        return 0.0
    sd = math.sqrt(float(values.var(ddof=1)))
    return sd * (
        (1.0 - EULER_GAMMA) * float(stats.norm.ppf(1.0 - 1.0 / n))
        + EULER_GAMMA * float(stats.norm.ppf(1.0 - 1.0 / (n * math.e)))
    )


def deflated_sharpe(best_returns: Any, sharpes: Sequence[float]) -> float:
    """PSR of the best trial against SR0 of all the trials' Sharpe ratios."""
    return probabilistic_sharpe(best_returns, expected_max_sharpe(sharpes))


#: The most memory the splits of the PBO may take (bytes).
PBO_MEMORY = 1 << 30


def pbo_bytes(blocks: int, trials: int) -> int:
    """About the memory the PBO of ``trials`` over ``blocks`` blocks takes: for each split, its
    choice of blocks (as numbers and as the list it is built from) and the ratios and ranks of
    every trial in and out of sample."""
    splits = math.comb(blocks, blocks // 2)
    return splits * (blocks * 16 + 64 + 4 * 8 * max(trials, 2))


def most_blocks(trials: int, days: int, memory: int = PBO_MEMORY) -> int:
    """The most blocks (even, 2 or more) that ``days`` days allow (two days a block at least)
    and ``memory`` holds for ``trials`` trials."""
    blocks = 2
    while blocks + 2 <= days // 2 and pbo_bytes(blocks + 2, trials) <= memory:
        blocks += 2
    return blocks


def pbo(returns: Any, blocks: int = DEFAULT_BLOCKS) -> float:
    """Probability of backtest overfitting of the trials, the columns of ``returns`` (days x N)."""
    matrix = np.asarray(returns, dtype="float64")
    if matrix.ndim != 2:
        raise ValueError(f"PBO needs days x trials returns, got shape {matrix.shape}")
    days, trials = matrix.shape
    if (
        isinstance(blocks, bool)
        or not isinstance(blocks, numbers.Integral)
        or blocks < 2
        or blocks % 2
    ):
        raise ValueError(
            f"PBO needs an even number of blocks, 2 or more, got {blocks!r}"
        )
    if trials < 2 or days < 2 * blocks:
        return math.nan
    if pbo_bytes(blocks, trials) > PBO_MEMORY:
        raise ValueError(
            "PBO over {} blocks needs about {:,.1f} GiB for {} trials, more than {} GiB "
            "(at most {} blocks here)".format(
                blocks,
                pbo_bytes(blocks, trials) / (1 << 30),
                trials,
                PBO_MEMORY >> 30,
                most_blocks(trials, days),
            )
        )
    edges = np.linspace(0, days, blocks + 1).round().astype(int)
    parts = [matrix[a:b] for a, b in itertools.pairwise(edges)]
    count = np.array([len(p) for p in parts], dtype="float64")
    total = np.array([p.sum(axis=0) for p in parts])
    squares = np.array([(p * p).sum(axis=0) for p in parts])
    chosen = np.array(
        [
            [i in split for i in range(blocks)]
            for split in itertools.combinations(range(blocks), blocks // 2)
        ],
        dtype="float64",
    )

    def ratios(mask: np.ndarray) -> np.ndarray:
        n = (mask @ count)[:, None]
        mean = (mask @ total) / n
        var = ((mask @ squares) - n * mean * mean) / (n - 1)
        sd = np.sqrt(np.clip(var, 0.0, None))
        with np.errstate(divide="ignore", invalid="ignore"):
            ratio = np.where(sd > 1e-15 * (np.abs(mean) + 1e-300), mean / sd, 0.0)
        return np.asarray(ratio)

    inside, outside = ratios(chosen), ratios(1.0 - chosen)
    best = inside.argmax(axis=1)
    ranks = stats.rankdata(outside, axis=1)
    relative = ranks[np.arange(len(best)), best] / (trials + 1)
    return float((relative <= 0.5).mean())
