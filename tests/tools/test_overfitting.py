"""Deflated and probabilistic Sharpe ratios against hand-computed figures, and PBO on made-up trials."""

import math
import re

import numpy as np
import pytest

from quorvex_mod_fund.tools import overfitting

# seven daily returns: mean 0.01, sd (ddof=1) 0.020616, Sharpe 0.485071, skewness 0.077050,
# kurtosis 1.982122 (computed by hand from the central moments)
RETURNS = [0.01, -0.02, 0.03, 0.0, 0.015, -0.005, 0.04]


def test_the_best_trials_moments():
    assert overfitting.sharpe(RETURNS) == pytest.approx(0.4850712500726658)
    assert overfitting.moments(RETURNS) == pytest.approx(
        (0.07704953411699783, 1.9821222606689735)
    )


@pytest.mark.parametrize(
    ("trial_sharpes", "sr0", "dsr"),
    [
        # one trial: nothing to deflate, DSR is PSR against 0
        ([0.485], 0.0, 0.8802508040773583),
        # SR0 = sd (0.141421) x (0.422784 x Z^-1(1/2) + 0.577216 x Z^-1(1 - 1/(2e)))
        ([0.1, 0.3], 0.07350450569975131, 0.840860705723502),
        ([0.05, 0.1, 0.2, 0.4], 0.16285261759468025, 0.782699544271857),
    ],
)
def test_deflated_sharpe_against_hand_computed_figures(trial_sharpes, sr0, dsr):
    assert overfitting.expected_max_sharpe(trial_sharpes) == pytest.approx(sr0)
    assert overfitting.deflated_sharpe(RETURNS, trial_sharpes) == pytest.approx(dsr)
    if len(trial_sharpes) == 1:
        assert dsr == pytest.approx(overfitting.probabilistic_sharpe(RETURNS, 0.0))


def test_more_trials_raise_the_bar_and_longer_samples_narrow_it():
    # trials with the same spread of Sharpe ratios: the expected best grows with their number
    bars = [
        overfitting.expected_max_sharpe(np.linspace(-1.0, 1.0, n) * 0.1)
        / math.sqrt(np.var(np.linspace(-1.0, 1.0, n) * 0.1, ddof=1))
        for n in (2, 4, 16, 64, 1000)
    ]
    assert bars == sorted(bars) and bars[0] < bars[-1]
    # the same returns observed for longer: above the bar, the DSR moves towards 1; below, to 0
    sharpes = [0.05, 0.1, 0.2, 0.4]
    above = [overfitting.deflated_sharpe(RETURNS * k, sharpes) for k in (1, 4, 16)]
    below = [
        overfitting.deflated_sharpe(RETURNS * k, [0.1, 1.5, 2.0]) for k in (1, 4, 16)
    ]
    assert above == sorted(above) and above[-1] > 0.99
    assert below == sorted(below, reverse=True) and below[-1] < 0.01


@pytest.mark.parametrize("returns", [[0.01, 0.01, 0.01], [0.01]])
def test_sharpe_ratios_without_variation_or_days_are_nan(returns):
    assert math.isnan(overfitting.sharpe(returns))
    assert math.isnan(overfitting.probabilistic_sharpe(returns))


def _noise(seed, days=1000, trials=20):
    return np.random.default_rng(seed).normal(0.0, 0.01, (days, trials))


def test_pbo_of_pure_noise_is_near_one_half():
    figures = [overfitting.pbo(_noise(seed)) for seed in range(5)]
    assert np.mean(figures) == pytest.approx(0.5, abs=0.05)


def test_pbo_with_one_true_edge_among_noise_is_near_zero():
    trials = _noise(0)
    trials[:, 7] += 0.002  # a daily Sharpe ratio of 0.2 where the others have none
    assert overfitting.pbo(trials) < 0.01


@pytest.mark.parametrize(
    ("shape", "blocks", "outcome"),
    [
        ((1000, 1), 16, "nan"),  # one trial: nothing was chosen among others
        ((20, 5), 16, "nan"),  # fewer than two days per block
        ((1000, 5), 3, "PBO needs an even number of blocks, 2 or more, got 3"),
        ((1000,), 16, "PBO needs days x trials returns, got shape (1000,)"),
        ((1000, 5), 2.0, "PBO needs an even number of blocks, 2 or more, got 2.0"),
        (  # once minutes of work into a MemoryError
            (1000, 5),
            30,
            "PBO over 30 blocks needs about 101.7 GiB for 5 trials, more than 1 GiB "
            "(at most 22 blocks here)",
        ),
    ],
)
def test_pbo_without_enough_to_go_on(shape, blocks, outcome):
    returns = np.random.default_rng(1).normal(0.0, 0.01, shape)
    if outcome == "nan":
        assert math.isnan(overfitting.pbo(returns, blocks))
    else:
        with pytest.raises(ValueError, match=re.escape(outcome)):
            overfitting.pbo(returns, blocks)
