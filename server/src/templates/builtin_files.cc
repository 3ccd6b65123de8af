// The texts of the eleven built-in templates and the table that names them.
#include "templates/builtin.h"

namespace quor {

namespace {

// article-zh/main.tex
constexpr std::string_view kArticleZhMainTex = R"tex(% ---------------------------------------------------------------------------
% 中文论文模板
% 适用于中文期刊论文、课程论文和研究报告。西文与数学用 TeX Gyre Pagella，
% 中文字体由 ctex 按系统选择（macOS 用系统字体，Linux 用 Fandol）。
% 参考文献按 GB/T 7714-2015 顺序编码制，由 BibTeX 与 gbt7714 宏包处理。
% 文中的人物、数字和研究都是虚构的示例，请换成你自己的内容，保留结构即可。
% ---------------------------------------------------------------------------
\documentclass[UTF8,zihao=-4]{ctexart}
\usepackage[a4paper,textwidth=38\ccwd,top=2.8cm,bottom=3cm]{geometry}
\setmainfont{texgyrepagella}[Extension=.otf,
  UprightFont=*-regular, ItalicFont=*-italic,
  BoldFont=*-bold, BoldItalicFont=*-bolditalic]
\usepackage{amsmath}
\usepackage{unicode-math}
\setmathfont{texgyrepagella-math.otf}
\usepackage{xcolor}
\usepackage{graphicx}
\usepackage{booktabs}
\usepackage{caption}
\usepackage{fancyhdr}
\usepackage{pgfplots}
\pgfplotsset{compat=1.18}
\usepackage[sort&compress]{gbt7714}
\usepackage{hyperref}

\definecolor{ink}{HTML}{1F3A33}
\definecolor{accent}{HTML}{2F7D63}
\definecolor{mist}{HTML}{75837E}
\hypersetup{colorlinks, linkcolor=ink, citecolor=accent, urlcolor=accent}

\linespread{1.45}
\captionsetup{font=small, labelfont={bf,color=ink}, labelsep=quad}
\ctexset{
  section = {format=\large\bfseries\color{ink}, beforeskip=2.4ex, afterskip=1.4ex},
  subsection = {format=\normalsize\bfseries, beforeskip=1.6ex, afterskip=1ex},
}

\pagestyle{fancy}
\fancyhf{}
\fancyhead[C]{\footnotesize\color{mist}城市绿地与夏季午后气温}
\fancyfoot[C]{\thepage}
\renewcommand{\headrulewidth}{0pt}

\begin{document}

\thispagestyle{empty}
\begin{center}
  {\zihao{2}\bfseries 城市绿地对夏季午后气温的影响\par}
  \vspace{.6em}
  {\zihao{4} 以某滨江城区的十二个街区为例\par}
  \vspace{1em}
  {\kaishu 林立安\textsuperscript{1}\quad 王子平\textsuperscript{2}\par}
  \vspace{.4em}
  {\small\color{mist}
    \textsuperscript{1}示例大学环境科学学院\quad
    \textsuperscript{2}示例市气象观测站\par}
  \vspace{.8em}
  {\color{accent}\rule{3em}{1pt}}
\end{center}

\begin{center}
\begin{minipage}{.9\linewidth}
  \small
  \textbf{摘要}\quad
  本文比较了十二个街区在夏季午后的气温与绿地覆盖率。结果表明，绿地覆盖率每提高十个百分点，
  午后平均气温约降低 0.6~℃；当覆盖率超过百分之三十后，降温效果趋于平缓。文中的数据均为虚构示例。

  \textbf{关键词}\quad 城市绿地；热岛效应；街区尺度；观测
\end{minipage}
\end{center}

\section{引言}
城市热岛是城市气候研究的核心问题之一\cite{wmo2021}。绿地通过蒸腾和遮阴降低地表温度，
但其效果随街区形态而变\cite{oke2017,zhang2019}。本文的贡献有三：
\begin{enumerate}
  \item 给出十二个街区连续两个夏季的午后气温观测；
  \item 估计绿地覆盖率与气温之间的关系；
  \item 讨论降温效果趋于平缓的覆盖率区间。
\end{enumerate}

\section{材料与方法}
\subsection{观测设计}
每个街区设一个观测点，离地 2~m，每十分钟记录一次气温。观测期为七月和八月的午后。

\subsection{统计模型}
设街区 $i$ 的午后平均气温为 $T_i$，绿地覆盖率为 $g_i$，则
\begin{equation}
  T_i = \beta_0 + \beta_1 g_i + \beta_2 g_i^2 + \varepsilon_i ,
  \label{eq:model}
\end{equation}
其中 $\varepsilon_i$ 为误差项。式~\eqref{eq:model} 的二次项用来描述效果趋缓。

\section{结果}
\subsection{各街区的气温}
表~\ref{tab:sites} 列出了四类街区的观测结果。

\begin{table}[htbp]
  \centering
  \caption{各类街区的绿地覆盖率与午后平均气温}
  \label{tab:sites}
  \begin{tabular}{lccc}
    \toprule
    街区类型 & 街区数 & 绿地覆盖率/\% & 平均气温/℃ \\
    \midrule
    老城区 & 4 & 12 & 34.1 \\
    新建住宅区 & 3 & 27 & 33.2 \\
    商务区 & 3 & 18 & 33.8 \\
    公园周边 & 2 & 41 & 32.5 \\
    \midrule
    \textbf{合计} & \textbf{12} & \textbf{23} & \textbf{33.5} \\
    \bottomrule
  \end{tabular}
\end{table}

\subsection{覆盖率与气温}
图~\ref{fig:trend} 给出了拟合曲线，阴影部分为效果趋缓的区间。

\begin{figure}[htbp]
  \centering
  \begin{tikzpicture}
    \begin{axis}[width=.8\linewidth, height=5.5cm,
        xlabel={绿地覆盖率/\%}, ylabel={气温/℃},
        xmin=5, xmax=45, ymin=32, ymax=34.6, axis lines=left]
      \fill[accent!10] (axis cs:30,32) rectangle (axis cs:45,34.6);
      \node[font=\footnotesize, text=accent] at (axis cs:37.5,34.3) {趋缓区间};
      \addplot[color=ink, mark=*, mark size=1.5pt, smooth]
        coordinates {(10,34.2) (15,33.9) (20,33.6) (25,33.3) (30,33.0) (35,32.8) (40,32.7)};
    \end{axis}
  \end{tikzpicture}
  \caption{绿地覆盖率与午后平均气温}
  \label{fig:trend}
\end{figure}

\section{讨论}
与已有研究相比\cite{zhang2019}，本文的降温幅度略小，可能与观测点离水面较近有关。

\section{结论}
在街区尺度上，增加绿地能够降低夏季午后气温，但覆盖率超过百分之三十后收益递减。

\bibliographystyle{gbt7714-numerical}
\bibliography{refs}

\end{document}
)tex";

// article-zh/refs.bib
constexpr std::string_view kArticleZhRefsBib = R"tex(@misc{wmo2021,
  author       = {{Example Meteorological Society}},
  title        = {Notes on Urban Heat Islands},
  year         = {2021},
  url          = {https://example.org/notes/urban-heat},
  howpublished = {Online note}
}

@book{oke2017,
  author    = {Ashby, Tom and Reed, Mira},
  title     = {Climates of Cities},
  publisher = {Example Academic Press},
  address   = {Cambridge},
  year      = {2017}
}

@book{zhang2019,
  author    = {张明远 and 李晓华},
  title     = {城市气候学导论},
  publisher = {示例出版社},
  address   = {北京},
  year      = {2019},
  language  = {chinese}
}
)tex";

// article-zh-tw/main.tex
constexpr std::string_view kArticleZhTwMainTex = R"tex(% ---------------------------------------------------------------------------
% 繁體中文論文範本
% 適用於中文期刊論文、課程論文和研究報告。西文與數學用 TeX Gyre Pagella，
% 中文字型由 ctex 按系統選擇（macOS 用系統字型；Linux 用 fontset=ubuntu，
% 即 Debian 套件 fonts-noto-cjk 的 Noto CJK，收有繁體字形）。
% 參考文獻按 GB/T 7714-2015 順序編碼制，由 BibTeX 與 gbt7714 巨集套件處理。
% 文中的人物、數字和研究都是虛構的示例，請換成你自己的內容，保留結構即可。
% ---------------------------------------------------------------------------
\documentclass[UTF8,zihao=-4,fontset=ubuntu]{ctexart}
\usepackage[a4paper,textwidth=38\ccwd,top=2.8cm,bottom=3cm]{geometry}
\setmainfont{texgyrepagella}[Extension=.otf,
  UprightFont=*-regular, ItalicFont=*-italic,
  BoldFont=*-bold, BoldItalicFont=*-bolditalic]
\usepackage{amsmath}
\usepackage{unicode-math}
\setmathfont{texgyrepagella-math.otf}
\usepackage{xcolor}
\usepackage{graphicx}
\usepackage{booktabs}
\usepackage{caption}
\usepackage{fancyhdr}
\usepackage{pgfplots}
\pgfplotsset{compat=1.18}
\usepackage[sort&compress]{gbt7714}
\usepackage{hyperref}

\definecolor{ink}{HTML}{1F3A33}
\definecolor{accent}{HTML}{2F7D63}
\definecolor{mist}{HTML}{75837E}
\hypersetup{colorlinks, linkcolor=ink, citecolor=accent, urlcolor=accent}

\linespread{1.45}
\captionsetup{font=small, labelfont={bf,color=ink}, labelsep=quad}
\ctexset{
  section = {format=\large\bfseries\color{ink}, beforeskip=2.4ex, afterskip=1.4ex},
  subsection = {format=\normalsize\bfseries, beforeskip=1.6ex, afterskip=1ex},
}

\pagestyle{fancy}
\fancyhf{}
\fancyhead[C]{\footnotesize\color{mist}城市綠地與夏季午後氣溫}
\fancyfoot[C]{\thepage}
\renewcommand{\headrulewidth}{0pt}

\begin{document}

\thispagestyle{empty}
\begin{center}
  {\zihao{2}\bfseries 城市綠地對夏季午後氣溫的影響\par}
  \vspace{.6em}
  {\zihao{4} 以某濱江城區的十二個街區為例\par}
  \vspace{1em}
  {\kaishu 林立安\textsuperscript{1}\quad 王子平\textsuperscript{2}\par}
  \vspace{.4em}
  {\small\color{mist}
    \textsuperscript{1}示例大學環境科學學院\quad
    \textsuperscript{2}示例市氣象觀測站\par}
  \vspace{.8em}
  {\color{accent}\rule{3em}{1pt}}
\end{center}

\begin{center}
\begin{minipage}{.9\linewidth}
  \small
  \textbf{摘要}\quad
  本文比較了十二個街區在夏季午後的氣溫與綠地覆蓋率。結果表明，綠地覆蓋率每提高十個百分點，
  午後平均氣溫約降低 0.6~℃；當覆蓋率超過百分之三十後，降溫效果趨於平緩。文中的資料均為虛構示例。

  \textbf{關鍵詞}\quad 城市綠地；熱島效應；街區尺度；觀測
\end{minipage}
\end{center}

\section{引言}
城市熱島是城市氣候研究的核心問題之一\cite{wmo2021}。綠地透過蒸散和遮蔭降低地表溫度，
但其效果隨街區形態而變\cite{oke2017,zhang2019}。本文的貢獻有三：
\begin{enumerate}
  \item 給出十二個街區連續兩個夏季的午後氣溫觀測；
  \item 估計綠地覆蓋率與氣溫之間的關係；
  \item 討論降溫效果趨於平緩的覆蓋率區間。
\end{enumerate}

\section{材料與方法}
\subsection{觀測設計}
每個街區設一個觀測點，離地 2~m，每十分鐘記錄一次氣溫。觀測期為七月和八月的午後。

\subsection{統計模型}
設街區 $i$ 的午後平均氣溫為 $T_i$，綠地覆蓋率為 $g_i$，則
\begin{equation}
  T_i = \beta_0 + \beta_1 g_i + \beta_2 g_i^2 + \varepsilon_i ,
  \label{eq:model}
\end{equation}
其中 $\varepsilon_i$ 為誤差項。式~\eqref{eq:model} 的二次項用來描述效果趨緩。

\section{結果}
\subsection{各街區的氣溫}
表~\ref{tab:sites} 列出了四類街區的觀測結果。

\begin{table}[htbp]
  \centering
  \caption{各類街區的綠地覆蓋率與午後平均氣溫}
  \label{tab:sites}
  \begin{tabular}{lccc}
    \toprule
    街區類型 & 街區數 & 綠地覆蓋率/\% & 平均氣溫/℃ \\
    \midrule
    舊城區 & 4 & 12 & 34.1 \\
    新建住宅區 & 3 & 27 & 33.2 \\
    商務區 & 3 & 18 & 33.8 \\
    公園周邊 & 2 & 41 & 32.5 \\
    \midrule
    \textbf{合計} & \textbf{12} & \textbf{23} & \textbf{33.5} \\
    \bottomrule
  \end{tabular}
\end{table}

\subsection{覆蓋率與氣溫}
圖~\ref{fig:trend} 給出了擬合曲線，陰影部分為效果趨緩的區間。

\begin{figure}[htbp]
  \centering
  \begin{tikzpicture}
    \begin{axis}[width=.8\linewidth, height=5.5cm,
        xlabel={綠地覆蓋率/\%}, ylabel={氣溫/℃},
        xmin=5, xmax=45, ymin=32, ymax=34.6, axis lines=left]
      \fill[accent!10] (axis cs:30,32) rectangle (axis cs:45,34.6);
      \node[font=\footnotesize, text=accent] at (axis cs:37.5,34.3) {趨緩區間};
      \addplot[color=ink, mark=*, mark size=1.5pt, smooth]
        coordinates {(10,34.2) (15,33.9) (20,33.6) (25,33.3) (30,33.0) (35,32.8) (40,32.7)};
    \end{axis}
  \end{tikzpicture}
  \caption{綠地覆蓋率與午後平均氣溫}
  \label{fig:trend}
\end{figure}

\section{討論}
與已有研究相比\cite{zhang2019}，本文的降溫幅度略小，可能與觀測點離水面較近有關。

\section{結論}
在街區尺度上，增加綠地能夠降低夏季午後氣溫，但覆蓋率超過百分之三十後收益遞減。

\bibliographystyle{gbt7714-numerical}
\bibliography{refs}

\end{document}
)tex";

// article-zh-tw/refs.bib
constexpr std::string_view kArticleZhTwRefsBib = R"tex(@misc{wmo2021,
  author       = {{Example Meteorological Society}},
  title        = {Notes on Urban Heat Islands},
  year         = {2021},
  url          = {https://example.org/notes/urban-heat},
  howpublished = {Online note}
}

@book{oke2017,
  author    = {Ashby, Tom and Reed, Mira},
  title     = {Climates of Cities},
  publisher = {Example Academic Press},
  address   = {Cambridge},
  year      = {2017}
}

@book{zhang2019,
  author    = {張明遠 and 李曉華},
  title     = {城市氣候學導論},
  publisher = {示例出版社},
  address   = {臺北},
  year      = {2019},
  language  = {chinese}
}
)tex";

// paper-en/main.tex
constexpr std::string_view kPaperEnMainTex = R"tex(% ---------------------------------------------------------------------------
% English research article
% For journal articles, conference papers and preprints. Text in Libertinus
% Serif and Sans, mathematics in Libertinus Math, code in Source Code Pro.
% References are numbered (biblatex, numeric-comp) and processed by biber.
% Every person, number and study below is a made-up sample: replace it with
% your own content and keep the structure.
% ---------------------------------------------------------------------------
\documentclass[11pt]{article}
\usepackage[a4paper,textwidth=15cm,top=2.6cm,bottom=3cm,headsep=1cm]{geometry}
\usepackage{fontspec}
\usepackage{unicode-math}
\setmainfont{LibertinusSerif}[Extension=.otf,
  UprightFont=*-Regular, ItalicFont=*-Italic,
  BoldFont=*-Semibold, BoldItalicFont=*-SemiboldItalic]
\setsansfont{LibertinusSans}[Extension=.otf,
  UprightFont=*-Regular, ItalicFont=*-Italic, BoldFont=*-Bold]
\setmathfont{LibertinusMath-Regular.otf}
\setmonofont{SourceCodePro}[Extension=.otf, UprightFont=*-Regular, BoldFont=*-Semibold, Scale=MatchLowercase]
\usepackage{microtype}
\usepackage{xcolor}
\usepackage{graphicx}
\usepackage{booktabs}
\usepackage{caption}
\usepackage{enumitem}
\usepackage{titlesec}
\usepackage{fancyhdr}
\usepackage{pgfplots}
\pgfplotsset{compat=1.18}
\usepackage[backend=biber,style=numeric-comp,sorting=none,maxbibnames=4]{biblatex}
\addbibresource{refs.bib}
\usepackage{hyperref}
\usepackage[capitalise,noabbrev]{cleveref}

\definecolor{ink}{HTML}{1F3A33}
\definecolor{accent}{HTML}{2F7D63}
\definecolor{mist}{HTML}{75837E}
\hypersetup{colorlinks, linkcolor=ink, citecolor=accent, urlcolor=accent}

\captionsetup{font=small, labelfont={sc,color=ink}, labelsep=period, width=.92\linewidth}
\setlist{itemsep=2pt, topsep=4pt}

\titleformat{\section}{\large\scshape\color{ink}}{\thesection}{1em}{\MakeLowercase}
\titleformat{\subsection}{\itshape}{\thesubsection}{1em}{}

\pagestyle{fancy}
\fancyhf{}
\fancyhead[C]{\small\scshape\color{mist}shade and afternoon heat}
\fancyfoot[C]{\thepage}
\renewcommand{\headrulewidth}{0pt}

\newtheorem{hypothesis}{Hypothesis}
\crefname{hypothesis}{Hypothesis}{Hypotheses}

\begin{document}

\thispagestyle{empty}
\begin{center}
  {\small\scshape\color{accent}Research article\par}
  \vspace{.8em}
  {\LARGE Shade and Afternoon Heat\par}
  \vspace{.3em}
  {\large\itshape Street trees and summer temperatures in twelve neighbourhoods\par}
  \vspace{1em}
  {\scshape Ada Marlow\textsuperscript{1} \textperiodcentered{} Ben Okafor\textsuperscript{2}
    \textperiodcentered{} Clara Voss\textsuperscript{1}\par}
  \vspace{.5em}
  {\footnotesize\itshape
    \textsuperscript{1}Department of Geography, Example University\quad
    \textsuperscript{2}Example City Weather Office\par
    Contact: ada.marlow@example.org\par}
  \vspace{.8em}
  {\color{ink}\rule{4em}{.6pt}}
\end{center}

\begin{quote}
  \small
  \textsc{Abstract.} We compare afternoon air temperatures with tree canopy cover in twelve
  neighbourhoods over two summers. Each ten points of canopy cover go with about 0.6\,°C
  of cooling, and the effect levels off above thirty per cent. All data are invented samples.

  \textsc{Keywords.} urban heat; street trees; neighbourhood scale; observation
\end{quote}

\section{Introduction}
Urban heat islands are a central topic of urban climatology~\cite{ashby2017}. Trees cool
streets by shade and transpiration, but how much depends on street form~\cite{reed2019,lund2020}.
Our contributions are:
\begin{enumerate}[label=(\roman*)]
  \item two summers of afternoon temperatures in twelve neighbourhoods;
  \item an estimate of the relation between canopy cover and temperature;
  \item a discussion of the range where the cooling levels off.
\end{enumerate}

\begin{hypothesis}\label{hyp:cooling}
Afternoon temperature falls as canopy cover rises.
\end{hypothesis}

\begin{hypothesis}\label{hyp:saturation}
The cooling per point of cover becomes smaller above a threshold.
\end{hypothesis}

\section{Method}
\subsection{Observations}
Each neighbourhood had one station two metres above ground that logged the air temperature
every ten minutes in July and August~\cite{kim2021}.

\subsection{Model}
For neighbourhood $i$ with mean afternoon temperature $T_i$ and canopy cover $g_i$ we fit
\begin{equation}
  T_i = \beta_0 + \beta_1 g_i + \beta_2 g_i^2 + \varepsilon_i .
  \label{eq:model}
\end{equation}
The square term of \cref{eq:model} tests \cref{hyp:saturation}.

\section{Results}
\Cref{fig:trend} shows the fitted curves for both summers; \cref{tab:sites} lists the sites.

\begin{figure}[htbp]
  \centering
  \begin{tikzpicture}
    \begin{axis}[width=.8\linewidth, height=5.5cm, axis lines=left,
        xlabel={Canopy cover (\%)}, ylabel={Temperature (°C)},
        xmin=5, xmax=45, ymin=32, ymax=34.6, legend style={draw=none}]
      \fill[accent!10] (axis cs:30,32) rectangle (axis cs:45,34.6);
      \addplot[color=ink, smooth, thick] coordinates
        {(10,34.2) (15,33.9) (20,33.6) (25,33.3) (30,33.0) (35,32.8) (40,32.7)};
      \addplot[color=accent, smooth, thick, dashed] coordinates
        {(10,34.4) (15,34.0) (20,33.8) (25,33.4) (30,33.2) (35,33.0) (40,32.9)};
      \legend{First summer, Second summer}
    \end{axis}
  \end{tikzpicture}
  \caption{Canopy cover and mean afternoon temperature; the shaded band marks the plateau.}
  \label{fig:trend}
\end{figure}

\begin{table}[htbp]
  \centering
  \caption{Sites by type.}
  \label{tab:sites}
  \begin{tabular}{lccc}
    \toprule
    Type & Sites & Cover (\%) & Mean (°C) \\
    \midrule
    Old town & 4 & 12 & 34.1 \\
    New housing & 3 & 27 & 33.2 \\
    Business & 3 & 18 & 33.8 \\
    Near parks & 2 & 41 & 32.5 \\
    \bottomrule
  \end{tabular}
\end{table}

\section{Discussion}
The results support \cref{hyp:cooling,hyp:saturation}.

\paragraph{Limitations.} Twelve stations are few, and all of them lie near the river.

\section{Conclusion}
More trees make cooler streets, with smaller returns above thirty per cent cover.

\paragraph{Data availability.} The sample data are at \url{https://example.org/data/shade}.

\printbibliography

\end{document}
)tex";

// paper-en/refs.bib
constexpr std::string_view kPaperEnRefsBib = R"tex(@book{ashby2017,
  author    = {Ashby, Tom and Reed, Mira},
  title     = {Climates of Cities},
  publisher = {Example Academic Press},
  location  = {Cambridge},
  year      = {2017}
}

@article{reed2019,
  author  = {Reed, Mira and Lund, Pavel},
  title   = {Street Form and Tree Cooling},
  journal = {Journal of Example Climate Studies},
  volume  = {12},
  number  = {3},
  pages   = {101--118},
  year    = {2019}
}

@article{lund2020,
  author  = {Lund, Pavel and Ashby, Tom and Kim, Sora and Reed, Mira and Okafor, Ben},
  title   = {Transpiration in Urban Canyons},
  journal = {Example Letters on Weather},
  volume  = {7},
  pages   = {44--52},
  year    = {2020}
}

@article{kim2021,
  author  = {Kim, Sora},
  title   = {Low-Cost Stations for Street Temperatures},
  journal = {Example Instruments Review},
  volume  = {3},
  number  = {1},
  pages   = {9--20},
  year    = {2021}
}
)tex";

// paper-ja/main.tex
constexpr std::string_view kPaperJaMainTex = R"tex(% !TEX program = lualatex
% ---------------------------------------------------------------------------
% 日本語論文テンプレート（二段組、LuaLaTeX）
% 学会誌や紀要の論文向けです。クラスは jlreq、和文フォントは原ノ味フォント
% （luatexja-preset の haranoaji）、欧文は Latin Modern のままです。
% macOS では LuaLaTeX と原ノ味フォントを初回のコンパイル時にダウンロードして
% 追加します（約 32 MB）。Linux では Debian の TeX Live パッケージのものを使います。
% 参考文献は BibTeX（unsrt）で処理します。
% 人物・数値・研究はすべて架空の見本です。構成はそのままに、内容を差し替えてください。
% ---------------------------------------------------------------------------
\documentclass[paper=a4paper,fontsize=10pt,twocolumn]{jlreq}
\usepackage[haranoaji]{luatexja-preset}
\usepackage{amsmath,amssymb}
\usepackage{graphicx}
\usepackage{booktabs}
\usepackage[hidelinks]{hyperref}

\title{街路樹による夏季午後の気温低下}
\author{山田 花子\thanks{見本大学 環境学部} \and 佐藤 一郎\thanks{見本市 気象観測所}}
\date{2025年4月1日}

\begin{document}

\twocolumn[
  \maketitle
  \begin{abstract}
    本稿では、十二の街区で二夏にわたり午後の気温と樹冠被覆率を比較した。
    被覆率が十ポイント高いと気温は約 0.6 ℃ 低く、三十パーセントを超えると効果は頭打ちとなる。
    データはすべて架空の見本である。

    \textbf{キーワード：}都市気候，街路樹，街区，観測
  \end{abstract}
  \vspace{1em}
]

\section{はじめに}
都市のヒートアイランドは都市気候研究の中心的な課題である\cite{ashby2017}。本稿の貢献は次のとおりである。
\begin{itemize}
  \item 十二街区における二夏分の午後気温の観測
  \item 樹冠被覆率と気温の関係の推定
\end{itemize}

\section{関連研究}
街路の形状によって樹木の冷却効果が変わることが報告されている\cite{reed2019}。

\section{提案手法}
街区 $i$ の午後平均気温 $T_i$ と被覆率 $g_i$ について次式を当てはめる。
\begin{equation}
  T_i = \beta_0 + \beta_1 g_i + \beta_2 g_i^2 + \varepsilon_i
  \label{eq:model}
\end{equation}
式\eqref{eq:model}の二次項は頭打ちを表す。図\ref{fig:overview}に観測の流れを示す。

\begin{figure}[tb]
  \centering
  \fbox{\parbox[c][3cm][c]{.8\linewidth}{\centering 図の見本}}
  % \includegraphics[width=\linewidth]{figure.pdf}
  \caption{観測の流れ}
  \label{fig:overview}
\end{figure}

\section{実験}
表\ref{tab:result}に街区の種類ごとの結果を示す\cite{tanaka2018}。

\begin{table}[tb]
  \centering
  \caption{街区の種類ごとの結果}
  \label{tab:result}
  \begin{tabular}{lcc}
    \toprule
    種類 & 被覆率（\%） & 気温（℃） \\
    \midrule
    旧市街 & 12 & 34.1 \\
    住宅地 & 27 & 33.2 \\
    公園周辺 & 41 & 32.5 \\
    \bottomrule
  \end{tabular}
\end{table}

\section{おわりに}
樹冠被覆率を高めると午後の気温は下がるが、その効果には上限がある。

\section*{謝辞}
観測にご協力いただいた見本市の皆様に感謝する。

\bibliographystyle{unsrt}
\bibliography{refs}

\end{document}
)tex";

// paper-ja/refs.bib
constexpr std::string_view kPaperJaRefsBib = R"tex(@article{reed2019,
  author  = {Reed, Mira and Lund, Pavel},
  title   = {Street Form and Tree Cooling},
  journal = {Journal of Example Climate Studies},
  volume  = {12},
  number  = {3},
  pages   = {101--118},
  year    = {2019}
}

@inproceedings{ashby2017,
  author    = {Ashby, Tom},
  title     = {Measuring Urban Heat at Street Level},
  booktitle = {Proceedings of the Example Conference on Urban Climate},
  pages     = {12--19},
  year      = {2017}
}

@book{tanaka2018,
  author    = {田中 太郎},
  title     = {都市気候学入門},
  publisher = {見本出版},
  year      = {2018}
}
)tex";

// paper-ko/main.tex
constexpr std::string_view kPaperKoMainTex = R"tex(% !TEX program = xelatex
% ---------------------------------------------------------------------------
% 한국어 논문 템플릿 (XeLaTeX)
% 학술지와 학위 과정 논문을 위한 템플릿입니다. 한글은 xetexko 와 은 글꼴(Un
% fonts), 라틴 문자는 Latin Modern 을 씁니다. macOS 에서는 은 글꼴을 처음
% 컴파일할 때 내려받아 추가합니다(약 15 MB). Linux 에서는 Debian 패키지
% fonts-unfonts-core 의 글꼴을 씁니다. 참고문헌은 BibTeX(unsrt)로 처리합니다.
% 사람, 숫자, 연구는 모두 지어낸 예시입니다. 구조는 그대로 두고 내용을 바꾸십시오.
% ---------------------------------------------------------------------------
\documentclass[a4paper,11pt]{article}
\usepackage[hangul]{xetexko}
\setmainhangulfont{UnBatang.ttf}[BoldFont=UnBatangBold.ttf,ItalicFont=UnBatang.ttf,BoldItalicFont=UnBatangBold.ttf]
\setsanshangulfont{UnDotum.ttf}[BoldFont=UnDotumBold.ttf]
\setmonohangulfont{UnDotum.ttf}
\usepackage[margin=25mm]{geometry}
\usepackage{amsmath,amssymb}
\usepackage{graphicx}
\usepackage{booktabs}
\usepackage[hidelinks]{hyperref}

\title{가로수와 여름 오후 기온}
\author{김하늘\thanks{예시대학교 환경학과} \and 이바다\thanks{예시시 기상관측소}}
\date{2025년 4월 1일}

\begin{document}

\maketitle

\begin{abstract}
열두 개 구역에서 두 해 여름 동안 오후 기온과 수관 피복률을 비교하였다.
피복률이 10 퍼센트포인트 높을수록 기온은 약 0.6 도 낮았고, 30 퍼센트를 넘으면 효과가 줄었다.
모든 자료는 지어낸 예시이다.

\textbf{핵심어:} 도시 기후, 가로수, 구역, 관측
\end{abstract}

\section{서론}
도시 열섬은 도시 기후 연구의 핵심 과제이다\cite{ashby2017}. 이 논문의 기여는 다음과 같다.
\begin{itemize}
  \item 열두 구역의 두 해 여름 오후 기온 관측
  \item 수관 피복률과 기온의 관계 추정
\end{itemize}

\section{관련 연구}
거리의 형태에 따라 나무의 냉각 효과가 달라진다는 보고가 있다\cite{reed2019}.

\section{제안 방법}
구역 $i$ 의 오후 평균 기온 $T_i$ 와 피복률 $g_i$ 에 다음 식을 맞춘다.
\begin{equation}
  T_i = \beta_0 + \beta_1 g_i + \beta_2 g_i^2 + \varepsilon_i
  \label{eq:model}
\end{equation}
식~\eqref{eq:model} 의 이차 항은 효과의 포화를 나타낸다. 그림~\ref{fig:overview} 는 관측 과정이다.

\begin{figure}[tb]
  \centering
  \fbox{\parbox[c][3cm][c]{.6\linewidth}{\centering 그림 예시}}
  % \includegraphics[width=\linewidth]{figure.pdf}
  \caption{관측 과정}
  \label{fig:overview}
\end{figure}

\section{실험}
표~\ref{tab:result} 는 구역 유형별 결과이다.

\begin{table}[tb]
  \centering
  \caption{구역 유형별 결과}
  \label{tab:result}
  \begin{tabular}{lcc}
    \toprule
    유형 & 피복률 (\%) & 기온 (도) \\
    \midrule
    구도심 & 12 & 34.1 \\
    주거지 & 27 & 33.2 \\
    공원 주변 & 41 & 32.5 \\
    \bottomrule
  \end{tabular}
\end{table}

\section{결론}
수관 피복률을 높이면 오후 기온이 내려가지만 그 효과에는 한계가 있다.

\section*{감사의 글}
관측에 협조해 주신 예시시 주민들께 감사드린다.

\bibliographystyle{unsrt}
\bibliography{refs}

\end{document}
)tex";

// paper-ko/refs.bib
constexpr std::string_view kPaperKoRefsBib = R"tex(@article{reed2019,
  author  = {Reed, Mira and Lund, Pavel},
  title   = {Street Form and Tree Cooling},
  journal = {Journal of Example Climate Studies},
  volume  = {12},
  number  = {3},
  pages   = {101--118},
  year    = {2019}
}

@inproceedings{ashby2017,
  author    = {Ashby, Tom},
  title     = {Measuring Urban Heat at Street Level},
  booktitle = {Proceedings of the Example Conference on Urban Climate},
  pages     = {12--19},
  year      = {2017}
}
)tex";

// thesis-zh/main.tex
constexpr std::string_view kThesisZhMainTex = R"tex(% ---------------------------------------------------------------------------
% 中文学位论文模板
% 适用于博士、硕士学位论文。正文分为封面、摘要、五章、参考文献和致谢，
% 各部分在 front/ 和 chapters/ 下的单独文件里。西文与数学用 TeX Gyre Termes，
% 中文字体由 ctex 按系统选择（macOS 用系统字体，Linux 用 Fandol）。
% 参考文献按 GB/T 7714-2015，由 biblatex（gb7714-2015 样式）与 biber 处理。
% 文中的人物、数字和研究都是虚构的示例，请换成你自己的内容，保留结构即可。
% ---------------------------------------------------------------------------
\documentclass[UTF8,zihao=-4,openany,oneside]{ctexbook}
\usepackage[a4paper,top=3cm,bottom=2.6cm,left=3cm,right=2.6cm,headheight=15pt,headsep=.8cm]{geometry}
\setmainfont{texgyretermes}[Extension=.otf,
  UprightFont=*-regular, ItalicFont=*-italic,
  BoldFont=*-bold, BoldItalicFont=*-bolditalic]
\usepackage{amsmath,amsthm}
\usepackage{unicode-math}
\setmathfont{texgyretermes-math.otf}
\usepackage{xcolor}
\usepackage{graphicx}
\usepackage{booktabs}
\usepackage{caption}
\usepackage{enumitem}
\usepackage{fancyhdr}
\usepackage{pgfplots}
\pgfplotsset{compat=1.18}
\usepackage[backend=biber,style=gb7714-2015]{biblatex}
\addbibresource{refs.bib}
\usepackage[hidelinks]{hyperref}

\definecolor{ink}{HTML}{1F3A33}
\definecolor{accent}{HTML}{2F7D63}
\definecolor{mist}{HTML}{75837E}

\graphicspath{{figures/}}
\linespread{1.5}
\setlist{nosep}
\captionsetup{font=small}

\ctexset{
  chapter = {
    format = \centering\color{ink},
    nameformat = \zihao{-4}\color{mist},
    titleformat = \heiti\zihao{3},
    aftername = \par\vspace{6pt},
    beforeskip = 12pt,
    afterskip = 30pt,
  },
  section = {format = \heiti\zihao{4}\color{ink}},
  subsection = {format = \heiti\zihao{-4}},
}

\pagestyle{fancy}
\fancyhf{}
\fancyhead[L]{\small\color{mist}\thesistitle}
\fancyhead[R]{\small\color{mist}\leftmark}
\fancyfoot[C]{\thepage}
\renewcommand{\headrulewidth}{.4pt}
\renewcommand{\headrule}{{\color{mist!50}\hrule height \headrulewidth width \headwidth}}
\fancypagestyle{plain}{\fancyhf{}\fancyfoot[C]{\thepage}\renewcommand{\headrulewidth}{0pt}}

\theoremstyle{definition}
\newtheorem{definition}{定义}[chapter]
\theoremstyle{plain}
\newtheorem{proposition}{命题}[chapter]

\newcommand{\thesistitle}{城市街区尺度的夏季降温机制研究}
\newcommand{\thesistitleen}{Cooling Mechanisms of Urban Blocks in Summer}
\newcommand{\thesisauthor}{林立安}
\newcommand{\thesisid}{20210001}
\newcommand{\thesismajor}{环境科学}
\newcommand{\thesisadvisor}{王子平\ 教授}
\newcommand{\thesisschool}{环境科学学院}
\newcommand{\thesisuniv}{示例大学}
\newcommand{\thesisdate}{二〇二五年五月}

\begin{document}

\frontmatter
\input{front/cover}
\input{front/abstract}
{\hypersetup{hidelinks}\tableofcontents}

\mainmatter
\input{chapters/intro}
\input{chapters/related}
\input{chapters/method}
\input{chapters/experiment}
\input{chapters/conclusion}

\backmatter
\printbibliography[heading=bibintoc, title=参考文献]
\input{front/thanks}

\end{document}
)tex";

// thesis-zh/refs.bib
constexpr std::string_view kThesisZhRefsBib = R"tex(@article{ashby2017,
  author  = {Ashby, Tom and Reed, Mira},
  title   = {Urban Heat at Street Level},
  journal = {Journal of Example Climate Studies},
  volume  = {10},
  number  = {2},
  pages   = {55--70},
  year    = {2017}
}

@article{reed2019,
  author  = {Reed, Mira and Lund, Pavel},
  title   = {Street Form and Tree Cooling},
  journal = {Journal of Example Climate Studies},
  volume  = {12},
  number  = {3},
  pages   = {101--118},
  year    = {2019}
}

@article{zhang2019,
  author  = {张明远 and 李晓华},
  title   = {城市下垫面与热岛强度},
  journal = {示例气候学报},
  volume  = {8},
  number  = {4},
  pages   = {1--12},
  year    = {2019}
}

@article{kim2021,
  author  = {Kim, Sora},
  title   = {Low-Cost Stations for Street Temperatures},
  journal = {Example Instruments Review},
  volume  = {3},
  number  = {1},
  pages   = {9--20},
  year    = {2021}
}

@online{wmo2021,
  author  = {{Example Meteorological Society}},
  title   = {Notes on Urban Heat Islands},
  year    = {2021},
  url     = {https://example.org/notes/urban-heat},
  urldate = {2024-05-01}
}
)tex";

// thesis-zh/front/cover.tex
constexpr std::string_view kThesisZhFrontCoverTex = R"tex(\begin{titlepage}
  \centering
  {\songti\zihao{-2}\color{ink}\thesisuniv\par}
  \vspace{1em}
  {\color{mist}\addfontfeatures{LetterSpace=20}博士学位论文\par}
  \vspace{1.5em}
  \rule{\linewidth}{1.2pt}\par
  \vspace{1.5em}
  {\heiti\zihao{2}\thesistitle\par}
  \vspace{1em}
  {\itshape\color{mist}\thesistitleen\par}
  \vspace{1.5em}
  \rule{\linewidth}{.4pt}\par
  \vfill
  \begin{tabular}{r@{\quad}l}
    {\color{mist}作者姓名} & \thesisauthor \\
    {\color{mist}学\qquad 号} & \thesisid \\
    {\color{mist}专\qquad 业} & \thesismajor \\
    {\color{mist}指导教师} & \thesisadvisor \\
    {\color{mist}学\qquad 院} & \thesisschool \\
  \end{tabular}
  \vfill
  {\thesisdate\par}
\end{titlepage}
)tex";

// thesis-zh/front/abstract.tex
constexpr std::string_view kThesisZhFrontAbstractTex = R"tex(\chapter{摘要}
城市街区的夏季气温受绿地、建筑形态和水体的共同影响。本文以十二个街区为对象，
结合两年的观测和数值模拟，分析了绿地覆盖率与午后气温的关系，并提出了一个描述降温趋缓的模型。
结果表明，绿地覆盖率超过百分之三十后，增加绿地的降温收益明显减小。文中数据均为虚构示例。

\noindent{\heiti 关键词：}城市气候；绿地；街区尺度；降温

\chapter*{Abstract}
\addcontentsline{toc}{chapter}{Abstract}
\markboth{Abstract}{Abstract}
Summer temperatures of urban blocks depend on green space, building form and water. Using two
summers of observations in twelve blocks, this thesis relates canopy cover to afternoon
temperature and proposes a model of the levelling-off of cooling. All data are invented samples.

\noindent\textbf{Keywords:} urban climate; green space; block scale; cooling
)tex";

// thesis-zh/front/thanks.tex
constexpr std::string_view kThesisZhFrontThanksTex = R"tex(\chapter{致谢}
感谢导师在研究和写作中给予的耐心指导。

感谢示例市气象观测站提供的观测条件，感谢课题组同学在野外观测中的帮助。

最后感谢家人多年来的支持。
)tex";

// thesis-zh/chapters/intro.tex
constexpr std::string_view kThesisZhChaptersIntroTex = R"tex(\chapter{绪论}
\label{chap:intro}

\section{研究背景}
城市热岛使城区夏季气温明显高于郊区\cite{ashby2017}，绿地被认为是缓解热岛的有效手段。

\section{研究问题}
本文试图回答以下问题：
\begin{enumerate}
  \item 街区尺度上，绿地覆盖率与午后气温有何关系？
  \item 降温效果在什么覆盖率区间开始趋缓？
\end{enumerate}

\section{主要贡献}
\begin{enumerate}
  \item 建立了十二个街区两个夏季的观测数据集；
  \item 提出了描述降温趋缓的二次模型；
  \item 给出了面向规划的覆盖率建议。
\end{enumerate}

\section{论文结构}
第~\ref{chap:related}~章综述相关研究，第~\ref{chap:method}~章介绍模型，
第~\ref{chap:experiment}~章报告实验结果，第~\ref{chap:conclusion}~章总结全文。
)tex";

// thesis-zh/chapters/related.tex
constexpr std::string_view kThesisZhChaptersRelatedTex = R"tex(\chapter{相关研究}
\label{chap:related}

\section{城市热岛}
城市热岛的成因包括下垫面改变和人为热排放\cite{ashby2017,zhang2019}。

\section{绿地的降温作用}
绿地通过遮阴和蒸腾降温，其效果与街道形态有关\cite{reed2019}。

\section{观测方法}
低成本气象站使街区尺度的密集观测成为可能\cite{kim2021,wmo2021}。
)tex";

// thesis-zh/chapters/method.tex
constexpr std::string_view kThesisZhChaptersMethodTex = R"tex(\chapter{研究方法}
\label{chap:method}

\section{降温模型}
\begin{definition}[覆盖率]
街区 $i$ 的绿地覆盖率 $g_i$ 为绿地投影面积与街区面积之比：
\begin{equation}
  g_i = \frac{A_i^{\mathrm{green}}}{A_i} .
  \label{eq:cover}
\end{equation}
\end{definition}

\begin{proposition}
若模型的二次项系数为正，则降温效果随覆盖率增加而趋缓。
\end{proposition}

\section{参数估计}
将各街区的观测写成向量形式
\begin{equation}
  \symbf{T} = \symbf{X}\symbf{\beta} + \symbf{\varepsilon} ,
  \label{eq:matrix}
\end{equation}
用最小二乘估计式~\eqref{eq:matrix} 中的 $\symbf{\beta}$。
)tex";

// thesis-zh/chapters/experiment.tex
constexpr std::string_view kThesisZhChaptersExperimentTex = R"tex(\chapter{实验与结果}
\label{chap:experiment}

\section{数据集}
数据来自十二个街区的观测站，每十分钟记录一次气温。

\section{总体结果}
表~\ref{tab:main} 汇总了四类街区的结果。
\begin{table}[htbp]
  \centering
  \caption{各类街区的观测结果}
  \label{tab:main}
  \begin{tabular}{lccc}
    \toprule
    街区类型 & 街区数 & 覆盖率/\% & 平均气温/℃ \\
    \midrule
    老城区 & 4 & 12 & 34.1 \\
    新建住宅区 & 3 & 27 & 33.2 \\
    商务区 & 3 & 18 & 33.8 \\
    公园周边 & 2 & 41 & 32.5 \\
    \bottomrule
  \end{tabular}
\end{table}

\section{降温趋缓}
图~\ref{fig:fatigue} 给出了两个夏季的拟合曲线。
\begin{figure}[htbp]
  \centering
  \begin{tikzpicture}
    \begin{axis}[width=.8\linewidth, height=5.5cm, axis lines=left,
        xlabel={覆盖率/\%}, ylabel={气温/℃}, legend style={draw=none}]
      \addplot[color=ink, thick, smooth] coordinates
        {(10,34.2) (20,33.6) (30,33.0) (40,32.7)};
      \addplot[color=accent, thick, smooth, dashed] coordinates
        {(10,34.4) (20,33.8) (30,33.2) (40,32.9)};
      \legend{第一年, 第二年}
    \end{axis}
  \end{tikzpicture}
  \caption{覆盖率与午后平均气温}
  \label{fig:fatigue}
\end{figure}

\section{小结}
两个夏季的结果一致，降温效果在覆盖率约百分之三十后趋缓。
)tex";

// thesis-zh/chapters/conclusion.tex
constexpr std::string_view kThesisZhChaptersConclusionTex = R"tex(\chapter{结论与展望}
\label{chap:conclusion}

\section{结论}
增加绿地能够降低街区的夏季午后气温，但收益随覆盖率递减。

\section{不足与展望}
\begin{enumerate}
  \item 观测站数量有限；
  \item 未考虑水体的影响；
  \item 模拟的空间分辨率仍较粗。
\end{enumerate}
)tex";

// report-zh/main.tex
constexpr std::string_view kReportZhMainTex = R"tex(% ---------------------------------------------------------------------------
% 中文报告模板
% 适用于复盘、周报和技术方案：指标卡片、时间线、提示框、代码块和决策表。
% 西文用 TeX Gyre Pagella，代码用 Source Code Pro，中文字体由 ctex 按系统选择
% （macOS 用系统字体，Linux 用 Fandol）。不需要参考文献工具。
% 文中的人物、数字和事件都是虚构的示例，请换成你自己的内容，保留结构即可。
% ---------------------------------------------------------------------------
\documentclass[UTF8,zihao=-4]{ctexart}
\usepackage[a4paper,textwidth=38\ccwd,top=2.6cm,bottom=2.6cm,headheight=16pt]{geometry}
\setmainfont{texgyrepagella}[Extension=.otf,
  UprightFont=*-regular, ItalicFont=*-italic,
  BoldFont=*-bold, BoldItalicFont=*-bolditalic]
\setmonofont{SourceCodePro}[Extension=.otf, UprightFont=*-Regular, BoldFont=*-Semibold, Scale=MatchLowercase]
\usepackage{xcolor}
\usepackage{booktabs}
\usepackage{tabularx}
\usepackage{enumitem}
\usepackage{fancyhdr}
\usepackage{listings}
\usepackage{tikz}
\usepackage[most]{tcolorbox}
\usepackage{hyperref}

\definecolor{ink}{HTML}{1F3A33}
\definecolor{accent}{HTML}{2F7D63}
\definecolor{amber}{HTML}{E0A63A}
\definecolor{mist}{HTML}{75837E}
\definecolor{paper}{HTML}{F4F7F5}
\definecolor{snow}{HTML}{F7F8F7}
\definecolor{leaf}{HTML}{6FCF9F}
\hypersetup{colorlinks, allcolors=accent}

\linespread{1.4}
\ctexset{
  section = {format=\Large\bfseries\color{ink}, name={,}, number=\arabic{section},
    aftername=\hspace{.8em}, beforeskip=3ex, afterskip=1.5ex},
  subsection = {format=\large\bfseries},
}

% 产品标记：\quormark[大小]，带星号的形式用于深色背景
\NewDocumentCommand{\quormark}{s O{1em}}{%
  \begin{tikzpicture}[x=#2/120, y=#2/120, baseline=-0.1*#2]
    \useasboundingbox (0,0) rectangle (120,120);
    \IfBooleanTF{#1}
      {\draw[snow, line width=12*#2/120, line cap=round] (36,90) -- (62,32);
       \fill[leaf] (82,34) circle[radius=8*#2/120];}
      {\draw[ink, line width=12*#2/120, line cap=round] (36,90) -- (62,32);
       \fill[accent] (82,34) circle[radius=8*#2/120];}
  \end{tikzpicture}}

\pagestyle{fancy}
\fancyhf{}
\fancyhead[L]{\color{mist}\small\quormark[.9em]\ 澄笺\ 项目复盘}
\fancyhead[R]{\color{mist}\small 内部资料，请勿外传}
\fancyfoot[C]{\color{mist}\small\thepage}
\renewcommand{\headrulewidth}{0pt}

\newcommand{\kpi}[3]{%
  \begin{tcolorbox}[enhanced, width=\linewidth, colback=paper, colframe=paper, arc=3pt,
      left=10pt, right=10pt, top=8pt, bottom=8pt, equal height group=kpi]
    {\fontsize{24}{28}\selectfont\bfseries\color{ink}#1\par}
    {\small #2\par}
    {\footnotesize\color{accent}#3\par}
  \end{tcolorbox}}

\newtcolorbox{note}[1][要点]{enhanced, colback=white, colframe=white, arc=0pt,
  borderline west={2.5pt}{0pt}{accent}, fonttitle=\bfseries\color{accent},
  coltitle=accent, attach title to upper={\quad}, title=#1}
\newtcolorbox{risk}[1][风险]{enhanced, colback=amber!6, colframe=amber!6, arc=0pt,
  borderline west={2.5pt}{0pt}{amber}, fonttitle=\bfseries, coltitle=amber!70!black,
  attach title to upper={\quad}, title=#1}

\lstset{basicstyle=\small\ttfamily, columns=fullflexible, breaklines=true,
  backgroundcolor=\color{paper}, keywordstyle=\color{accent}\bfseries,
  commentstyle=\color{mist}, stringstyle=\color{ink}}

\begin{document}

\thispagestyle{fancy}
\begin{tikzpicture}[remember picture, overlay]
  \fill[ink] (current page.north west) rectangle ([yshift=-3.6cm]current page.north east);
  \node[anchor=west] at ([xshift=2cm, yshift=-1.8cm]current page.north west) {\quormark*[3em]};
\end{tikzpicture}
\vspace*{2.2cm}

{\color{accent}\bfseries 项目复盘 · 第三季度\par}
\vspace{.4em}
{\fontsize{26}{32}\selectfont\bfseries\color{ink} 澄笺 2.0 发布复盘\par}
\vspace{.3em}
{\color{mist} 从立项到上线的十二周\par}
\vspace{.6em}
\noindent\begin{tabularx}{\linewidth}{@{}X r@{}}
  作者：周明（示例） & 日期：2025 年 9 月 30 日 \\
\end{tabularx}

\begin{note}
澄笺 2.0 按期发布，编译速度提升明显；安装包体积仍需压缩。
\end{note}

\section{结果}
\noindent
\begin{minipage}[t]{.315\linewidth}\kpi{42\%}{首次编译提速}{比 1.0 快}\end{minipage}\hfill
\begin{minipage}[t]{.315\linewidth}\kpi{1.8 万}{周活跃用户}{环比 +12\%}\end{minipage}\hfill
\begin{minipage}[t]{.315\linewidth}\kpi{3}{严重缺陷}{均已修复}\end{minipage}

\section{问题}
\begin{itemize}
  \item 宏包安装在弱网环境下经常超时；
  \item 模板预览打开较慢；
  \item 错误提示不够直白。
\end{itemize}

\section{过程}
\begin{center}
\begin{tikzpicture}
  \draw[mist, line width=1pt] (0,0) -- (13.6,0);
  \foreach \x/\d/\s in {0/6月1日/立项, 3.4/6月22日/设计, 6.8/7月20日/开发, 10.2/8月17日/测试} {
    \fill[mist] (\x,0) circle (4pt);
    \node[above=6pt, font=\small\color{mist}] at (\x,0) {\d};
    \node[below=6pt, font=\small] at (\x,0) {\s};
  }
  \fill[accent] (13.6,0) circle (4pt);
  \node[above=6pt, font=\small\color{mist}] at (13.6,0) {9月7日};
  \node[below=6pt, font=\small\color{accent}] at (13.6,0) {发布};
\end{tikzpicture}
\end{center}

\subsection{发布步骤}
\begin{enumerate}
  \item 冻结代码并打标签；
  \item 在干净的机器上构建并运行全部测试：
\begin{lstlisting}[language=bash]
# 构建并测试
cmake -S . -B build && cmake --build build
ctest --test-dir build --output-on-failure
echo "done"
\end{lstlisting}
  \item 上传安装包并发布说明。
\end{enumerate}

\subsection{遗留风险}
\begin{risk}
镜像源切换仍依赖人工判断，高峰期可能再次出现安装超时。
\end{risk}

\section{关键决策}
\noindent\begin{tabularx}{\linewidth}{@{}l X l@{}}
  \toprule
  决策 & 理由 & 负责人 \\
  \midrule
  编译改为多轮驱动 & 减少不必要的重复编译 & 周明 \\
  模板内置 & 离线也能新建项目 & 陈静 \\
  推迟云同步 & 先保证本地体验 & 吴越 \\
  \bottomrule
\end{tabularx}

\section{下一步}
\begin{enumerate}
  \item 压缩安装包体积；
  \item 自动选择最快的镜像源；
  \item 改写常见错误的提示文字。
\end{enumerate}

\vfill
\hfill\quormark[1.4em]

\end{document}
)tex";

// resume-zh/main.tex
constexpr std::string_view kResumeZhMainTex = R"tex(% ---------------------------------------------------------------------------
% 中文简历模板（A4 单页）
% 左栏写时间，右栏写经历；图标来自 fontawesome5。西文用 TeX Gyre Pagella，
% 中文字体由 ctex 按系统选择（macOS 用系统字体，Linux 用 Fandol）。
% 不需要参考文献工具。
% 文中的人物、公司、数字和联系方式都是虚构的示例，请换成你自己的内容，保留结构即可。
% ---------------------------------------------------------------------------
\documentclass[UTF8,zihao=5]{ctexart}
\usepackage[a4paper,top=1.5cm,bottom=1.3cm,left=1.7cm,right=1.7cm]{geometry}
\setmainfont{texgyrepagella}[Extension=.otf,
  UprightFont=*-regular, ItalicFont=*-italic,
  BoldFont=*-bold, BoldItalicFont=*-bolditalic]
\usepackage{fontawesome5}
\usepackage{xcolor}
\usepackage{enumitem}
\usepackage{tabularx}
\usepackage[hidelinks]{hyperref}

\definecolor{ink}{HTML}{1F3A33}
\definecolor{accent}{HTML}{2F7D63}
\definecolor{mist}{HTML}{75837E}

\pagestyle{empty}
\linespread{1.38}
\setlength{\parindent}{0pt}
\setlength{\parskip}{0pt}
\setlist[itemize]{nosep, leftmargin=1em,
  label={\color{accent}\rule[.25em]{3pt}{3pt}}}

\newlength{\datecol}
\setlength{\datecol}{6.2em}

\newcommand{\block}[1]{%
  \par\vspace{14pt}%
  \noindent\makebox[\datecol][l]{\bfseries\color{accent}#1}%
  {\color{mist!40}\leaders\hrule height .4pt\hfill\kern0pt}\par
  \vspace{6pt}}

\newcommand{\entry}[4]{%
  \noindent\parbox[t]{\datecol}{\small\color{mist}#1}%
  \begin{minipage}[t]{\dimexpr\linewidth-\datecol\relax}
    {\bfseries\color{ink}#2}\hfill{\small\color{mist}#3}
    \if\relax\detokenize{#4}\relax\else\par{\small\color{ink!80}#4}\fi
  \end{minipage}\par}

\newenvironment{body}
  {\list{}{\leftmargin=\datecol \rightmargin=0pt \topsep=2pt \parsep=0pt \itemsep=0pt}\item\relax}
  {\endlist}

\begin{document}

{\fontsize{28}{32}\selectfont\bfseries\color{ink} 陈一帆}\quad{\large\color{mist} 后端工程师}

\vspace{6pt}
{\small\color{mist}
  \faPhone*\ 138-0000-0000\quad
  \faEnvelope[regular]\ \href{mailto:yifan.chen@example.com}{yifan.chen@example.com}\quad
  \faGithub\ \href{https://example.com/yifan}{example.com/yifan}\quad
  \faMapMarker*\ 杭州}

\begin{body}
五年服务端开发经验，熟悉分布式存储与高并发接口设计，重视可观测性和代码评审。
\end{body}

\block{工作经历}
\entry{2021.07 -- 至今}{示例科技有限公司}{高级后端工程师}{负责订单与支付系统}
\begin{body}
\begin{itemize}
  \item 重构订单服务，峰值吞吐提升 3 倍，故障率下降 60\%；
  \item 搭建链路追踪平台，平均排障时间从 2 小时缩短到 20 分钟。
\end{itemize}
\end{body}

\vspace{4pt}
\entry{2019.07 -- 2021.06}{示例网络公司}{后端工程师}{负责消息推送服务}
\begin{body}
\begin{itemize}
  \item 设计推送任务调度，日均发送 5000 万条；
  \item 编写接口文档规范并推广到三个团队。
\end{itemize}
\end{body}

\block{个人项目}
\entry{2022}{轻量任务队列}{开源项目}{}
\begin{body}
基于持久化日志的任务队列，支持重试与延时任务，收获 1200 个星标。
\end{body}

\block{教育背景}
\entry{2015 -- 2019}{示例大学}{计算机科学与技术\ 学士}{主修课程：操作系统、数据库、计算机网络}

\block{技能}
\begin{body}
\begin{tabularx}{\linewidth}{@{}l X@{}}
  {\color{mist}编程语言} & Go、Java、Python、SQL \\
  {\color{mist}基础设施} & Kubernetes、Kafka、Redis、PostgreSQL \\
  {\color{mist}语言} & 英语（可作为工作语言） \\
\end{tabularx}
\end{body}

\end{document}
)tex";

// resume-en/main.tex
constexpr std::string_view kResumeEnMainTex = R"tex(% ---------------------------------------------------------------------------
% English résumé (one page, US Letter)
% One column of real text, so that applicant tracking systems read it in
% order. Text in Libertinus Serif and Sans, icons from fontawesome5.
% No bibliography tool is needed.
% Every person, company, number and contact detail below is a made-up sample:
% replace it with your own content and keep the structure.
% ---------------------------------------------------------------------------
\documentclass[letterpaper,11pt]{article}
\usepackage[margin=.7in,top=.6in]{geometry}
\usepackage{fontspec}
\setmainfont{LibertinusSerif}[Extension=.otf,
  UprightFont=*-Regular, ItalicFont=*-Italic,
  BoldFont=*-Semibold, BoldItalicFont=*-SemiboldItalic]
\setsansfont{LibertinusSans}[Extension=.otf, UprightFont=*-Regular, BoldFont=*-Bold]
\setmonofont{SourceCodePro}[Extension=.otf, UprightFont=*-Regular, Scale=MatchLowercase]
\usepackage{fontawesome5}
\usepackage{xcolor}
\usepackage{titlesec}
\usepackage{enumitem}
\usepackage[hidelinks]{hyperref}

\definecolor{ink}{HTML}{1F3A33}
\definecolor{accent}{HTML}{2F7D63}
\definecolor{mist}{HTML}{75837E}

\pagestyle{empty}
\setlength{\parindent}{0pt}
\linespread{1.08}
\raggedright
\setlist[itemize]{nosep, leftmargin=1.1em, topsep=3pt, itemsep=1.5pt,
  label={\color{accent}\textbullet}}

\titleformat{\section}
  {\sffamily\small\bfseries\color{accent}\addfontfeature{LetterSpace=12}}
  {}{0pt}{\MakeUppercase}
  [{\color{mist!40}\titlerule[.4pt]}]
\titlespacing*{\section}{0pt}{14pt}{6pt}

\newcommand{\role}[4]{%
  {\bfseries\color{ink}#1}\ {\small\color{mist}#2}\hfill{\small\color{mist}#4}\par
  {\itshape #3}\par}

\begin{document}

{\fontsize{26}{30}\selectfont\color{ink} Jordan Ellis\par}
\vspace{2pt}
{\large\itshape\color{mist} Backend engineer who likes quiet, reliable systems\par}
\vspace{4pt}
{\small
  \faEnvelope[regular]\ \href{mailto:jordan.ellis@example.com}{jordan.ellis@example.com}\quad
  \faPhone*\ (555) 010-0199\quad
  \faGithub\ \href{https://example.com/jellis}{example.com/jellis}\quad
  \faLinkedin\ \href{https://example.com/in/jellis}{example.com/in/jellis}\quad
  \faMapMarker*\ Springfield\par}

\section{Experience}
\role{Example Payments Inc.}{Springfield}{Senior Backend Engineer}{2021 -- present}
\begin{itemize}
  \item Rebuilt the order service; peak throughput tripled and incidents fell by 60\%.
  \item Introduced request tracing; mean time to diagnose fell from two hours to twenty minutes.
\end{itemize}
\vspace{6pt}
\role{Example Networks}{Riverton}{Backend Engineer}{2019 -- 2021}
\begin{itemize}
  \item Designed the scheduler of a push service sending 50 million messages a day.
  \item Wrote the API guidelines adopted by three teams.
\end{itemize}
\vspace{6pt}
\role{Example Labs}{Riverton}{Software Engineering Intern}{Summer 2018}
\begin{itemize}
  \item Built a load-testing tool still used for every release.
\end{itemize}

\section{Education}
\role{Example State University}{Springfield}{B.S. in Computer Science}{2015 -- 2019}
\begin{itemize}
  \item Thesis on log-structured storage; graduated with honours.
\end{itemize}

\section{Skills}
\textbf{Languages:} Go, Java, Python, SQL\par
\textbf{Infrastructure:} Kubernetes, Kafka, Redis, PostgreSQL\par
\textbf{Practices:} code review, observability, incident response\par

\section{Selected talks}
\textit{Queues That Do Not Lose Work}, Example Backend Meetup, 2023\par
\textit{Tracing for Small Teams}, Example Developer Days, 2022\par

\end{document}
)tex";

// slides-zh/main.tex
constexpr std::string_view kSlidesZhMainTex = R"tex(% ---------------------------------------------------------------------------
% 中文幻灯片模板（16:9）
% 只用 beamer 自带的主题机制：颜色、字体、项目符号、页眉页脚和分节页。
% 西文用 TeX Gyre Heros，中文字体由 ctex 按系统选择（macOS 用系统字体，
% Linux 用 Fandol）。不需要参考文献工具。
% 文中的人物、数字和事件都是虚构的示例，请换成你自己的内容，保留结构即可。
% ---------------------------------------------------------------------------
\documentclass[aspectratio=169,12pt]{ctexbeamer}
\setsansfont{texgyreheros}[Extension=.otf,
  UprightFont=*-regular, ItalicFont=*-italic,
  BoldFont=*-bold, BoldItalicFont=*-bolditalic]
\usepackage{booktabs}
\usepackage{tikz}

\definecolor{ink}{HTML}{1F3A33}
\definecolor{accent}{HTML}{2F7D63}
\definecolor{leaf}{HTML}{6FCF9F}
\definecolor{amber}{HTML}{E0A63A}
\definecolor{mist}{HTML}{75837E}
\definecolor{paper}{HTML}{F4F7F5}
\definecolor{snow}{HTML}{F7F8F7}

% 产品标记：\quormark[大小]，带星号的形式用于深色背景
\NewDocumentCommand{\quormark}{s O{1em}}{%
  \begin{tikzpicture}[x=#2/120, y=#2/120, baseline=-0.1*#2]
    \useasboundingbox (0,0) rectangle (120,120);
    \IfBooleanTF{#1}
      {\draw[snow, line width=12*#2/120, line cap=round] (36,90) -- (62,32);
       \fill[leaf] (82,34) circle[radius=8*#2/120];}
      {\draw[ink, line width=12*#2/120, line cap=round] (36,90) -- (62,32);
       \fill[accent] (82,34) circle[radius=8*#2/120];}
  \end{tikzpicture}}

\usetheme{default}
\setbeamercolor{normal text}{fg=ink}
\setbeamercolor{structure}{fg=accent}
\setbeamercolor{frametitle}{fg=ink}
\setbeamercolor{alerted text}{fg=accent}
\setbeamerfont{frametitle}{size=\Large, series=\bfseries}
\setbeamertemplate{navigation symbols}{}
\setbeamertemplate{itemize item}{\color{accent}\rule[.2em]{4pt}{4pt}}
\setbeamertemplate{enumerate item}{\color{accent}\bfseries\insertenumlabel.}
\setbeamersize{text margin left=1.4cm, text margin right=1.4cm}
\makeatletter
\setbeamertemplate{frametitle}{%
  \vspace*{.9cm}%
  \insertframetitle\par
  \ifx\insertframesubtitle\@empty\else{\small\color{mist}\insertframesubtitle\par}\fi
  \vspace*{.3cm}}
\makeatother
\setbeamertemplate{footline}{%
  \hspace*{1.4cm}{\quormark[.8em]\ \tiny\color{mist}\inserttitle}%
  \hfill{\tiny\color{mist}\insertframenumber/\inserttotalframenumber}\hspace*{1.4cm}%
  \vspace*{.5cm}}

\AtBeginSection{%
  \begingroup
  \setbeamercolor{background canvas}{bg=ink}
  \setbeamertemplate{footline}{}
  \begin{frame}[plain]
    \vfill
    {\small\bfseries\color{leaf}第\zhnumber{\arabic{section}}部分\par}
    \vspace{.4em}
    {\fontsize{30}{36}\selectfont\bfseries\color{snow}\insertsectionhead\par}
    \vfill
    \hfill\quormark*[2em]
  \end{frame}
  \endgroup}

\newcommand{\bignum}[2]{%
  \begin{minipage}[t]{.31\linewidth}
    {\fontsize{32}{38}\selectfont\bfseries\color{accent}#1\par}
    {\small\color{mist}#2\par}
  \end{minipage}}

\title{澄笺 2.0 发布回顾}
\subtitle{从立项到上线的十二周}
\author{周明（示例）}
\institute{澄笺 · Quor}
\date{2025 年 9 月}

\begin{document}

\begin{frame}[plain]
  \begin{tikzpicture}[remember picture, overlay]
    \fill[paper] ([xshift=-5.2cm]current page.north east) rectangle (current page.south east);
    \node at ([xshift=-2.6cm]current page.east) {\quormark[5.5em]};
  \end{tikzpicture}
  \begin{minipage}{.62\linewidth}
    {\small\bfseries\color{accent}\insertinstitute\quad\insertdate\par}
    \vspace{.6em}
    {\fontsize{34}{40}\selectfont\bfseries\inserttitle\par}
    \vspace{.4em}
    {\large\color{mist}\insertsubtitle\par}
    \vspace{1em}
    {\small\insertauthor\par}
  \end{minipage}
\end{frame}

\begin{frame}{今天讲什么}
  \begin{itemize}
    \item 为什么要做 2.0 \pause
    \item 我们做对了什么 \pause
    \item 还有哪些没做好
  \end{itemize}
  \vspace{1em}
  \alert{结论先行：按期发布，但安装体验仍需改进。}
\end{frame}

\section{背景}

\begin{frame}{1.0 与 2.0}{新旧版本对比}
  \begin{columns}[T]
    \begin{column}{.48\textwidth}
      \textbf{2.0}
      \begin{itemize}
        \item 多轮编译驱动
        \item 内置模板
        \item 离线安装宏包
      \end{itemize}
    \end{column}
    \begin{column}{.48\textwidth}
      \color{mist}
      \setbeamertemplate{itemize item}{\color{mist}\rule[.2em]{4pt}{4pt}}
      \textbf{1.0}
      \begin{itemize}
        \item 单次编译
        \item 没有模板
        \item 依赖网络
      \end{itemize}
    \end{column}
  \end{columns}
\end{frame}

\begin{frame}{关键数字}
  \bignum{42\%}{首次编译提速}\hfill
  \bignum{1.8 万}{周活跃用户}\hfill
  \bignum{3}{严重缺陷，均已修复}
\end{frame}

\section{过程}

\begin{frame}{发布流程}
  \centering
  \begin{tikzpicture}[box/.style={draw=accent, rounded corners=4pt, minimum width=2.4cm,
      minimum height=1cm, font=\small}, arrow/.style={->, accent, thick}]
    \node[box] (a) at (0,0) {立项};
    \node[box, draw=amber, fill=amber!15] (b) at (3.2,0) {设计};
    \node[box] (c) at (6.4,0) {开发};
    \node[box, fill=accent, text=white] (d) at (9.6,0) {发布};
    \draw[arrow] (a) -- (b);
    \draw[arrow] (b) -- (c);
    \draw[arrow] (c) -- (d);
  \end{tikzpicture}
\end{frame}

\begin{frame}{关键决策}
  \centering
  \begin{tabular}{lll}
    \toprule
    决策 & 理由 & 负责人 \\
    \midrule
    编译改为多轮驱动 & 减少重复编译 & 周明 \\
    模板内置 & 离线也能新建项目 & 陈静 \\
    推迟云同步 & 先保证本地体验 & 吴越 \\
    \bottomrule
  \end{tabular}
\end{frame}

\section{回顾}

\begin{frame}[plain]
  \vfill
  \centering
  \begin{minipage}{.72\linewidth}
    \Large 好的工具不会让人注意到它，只会让人更专注于要写的东西。
  \end{minipage}
  \vfill
\end{frame}

\begin{frame}[plain]
  \vfill
  \centering
  \quormark[4em]\par
  \vspace{1em}
  {\fontsize{26}{32}\selectfont\bfseries 写得更少，想得更多\par}
  \vspace{.6em}
  {\small\color{mist}谢谢\par}
  \vfill
\end{frame}

\end{document}
)tex";

// poster/main.tex
constexpr std::string_view kPosterMainTex = R"tex(% ---------------------------------------------------------------------------
% Academic poster (A1 portrait, three columns)
% Built with the poster library of tcolorbox: panels are placed by name on a
% grid. Text in TeX Gyre Heros, mathematics in Latin Modern, plots by pgfplots.
% No bibliography tool is needed: the references panel is plain text.
% Every person, number and study below is a made-up sample: replace it with
% your own content and keep the structure.
% ---------------------------------------------------------------------------
\documentclass{article}
\usepackage[a1paper,portrait,margin=2.2cm]{geometry}
\usepackage{lmodern}
\usepackage{fontspec}
\setmainfont{texgyreheros}[Extension=.otf,
  UprightFont=*-regular, ItalicFont=*-italic,
  BoldFont=*-bold, BoldItalicFont=*-bolditalic]
\usepackage{amsmath}
\usepackage{graphicx}
\usepackage{booktabs}
\usepackage{enumitem}
\usepackage{pgfplots}
\pgfplotsset{compat=1.18}
\usepackage[most]{tcolorbox}
\tcbuselibrary{poster}

\definecolor{ink}{HTML}{1F3A33}
\definecolor{accent}{HTML}{2F7D63}
\definecolor{mist}{HTML}{75837E}
\definecolor{paper}{HTML}{F4F7F5}

\pagestyle{empty}
\setlist{nosep, label={\color{accent}\rule[.15em]{.45em}{.45em}}}
\pgfplotsset{every axis/.style={
  axis lines=left, axis line style={mist, line width=1.5pt},
  tick style={mist, line width=1.5pt},
  tick label style={font=\fontsize{24}{28}\selectfont},
  label style={font=\fontsize{26}{30}\selectfont},
  scale only axis, legend style={draw=none}}}

\begin{document}
\fontsize{32}{44}\selectfont
\color{ink}
\raggedright

\begin{tcbposter}[
  coverage = {spread, colback=white},
  poster = {columns=3, rows=12, spacing=1.4cm},
  boxes = {enhanced, sharp corners, boxrule=0pt, colback=white, colframe=white,
    coltitle=accent, colbacktitle=white,
    fonttitle=\fontsize{40}{48}\selectfont\bfseries,
    borderline north={2pt}{0pt}{ink}},
]

\posterbox[blankest, interior engine=empty]{name=title, column=1, span=3, below=top}{
  {\color{accent}\bfseries URBAN CLIMATE LAB\par}
  \vspace{.4em}
  {\fontsize{104}{116}\selectfont\bfseries Shade and Afternoon Heat\par}
  \vspace{.3em}
  {\color{mist} How street trees cool twelve neighbourhoods in summer\par}
  \vspace{.6em}
  Ada Marlow$^{1}$, Ben Okafor$^{2}$, Clara Voss$^{1}$\par
  {\color{mist}$^{1}$Example University\quad $^{2}$Example City Weather Office\quad
    ada.marlow@example.org\par}
}

\posterbox[colback=paper, colframe=paper]{name=band, column=1, span=3, above=bottom}{
  \textbf{Take-away:} every ten points of canopy cover cool the afternoon by about
  0.6\,°C, and the gain levels off above thirty per cent.
}

\posterbox[title=Motivation]{name=motivation, column=1, below=title}{
  Cities are warmer than their surroundings. Trees help, but how much, and where
  does more planting stop paying off?
}

\posterbox[title=Method]{name=method, column=1, below=motivation}{
  \begin{itemize}
    \item one station per neighbourhood
    \item readings every ten minutes
    \item two summers
  \end{itemize}
  \begin{align*}
    T_i &= \beta_0 + \beta_1 g_i + \beta_2 g_i^2 + \varepsilon_i
  \end{align*}
}

\posterbox[title=References]{name=refs, column=1, above=band}{
  \fontsize{24}{30}\selectfont
  [1] T.~Ashby, M.~Reed. \emph{Climates of Cities}. Example Academic Press, 2017.\par
  [2] M.~Reed, P.~Lund. Street form and tree cooling. \emph{J.\ Example Clim.} 12, 2019.\par
}

\posterbox[title=Key figures]{name=figures, column=1, between=method and refs}{
  {\fontsize{80}{90}\selectfont\bfseries\color{accent}0.6\,°C\par}
  cooler per ten points of cover
  \vfill
  {\fontsize{80}{90}\selectfont\bfseries\color{accent}30\,\%\par}
  cover where the gain levels off
}

\posterbox[title=Results]{name=results, column=2, span=2, below=title}{
  \centering
  \begin{tikzpicture}
    \begin{axis}[width=30cm, height=22cm, xlabel={Canopy cover (\%)},
        ylabel={Temperature (°C)}, xmin=5, xmax=45, ymin=32, ymax=34.6,
        xtick={10,20,30,40}, ytick={32,33,34}]
      \fill[accent!10] (axis cs:30,32) rectangle (axis cs:45,34.6);
      \node[text=accent, font=\fontsize{26}{30}\selectfont] at (axis cs:37.5,34.3) {plateau};
      \addplot[ink, line width=3pt, smooth] coordinates
        {(10,34.2) (15,33.9) (20,33.6) (25,33.3) (30,33.0) (35,32.8) (40,32.7)};
      \addplot[accent, line width=3pt, smooth, dashed] coordinates
        {(10,34.4) (15,34.0) (20,33.8) (25,33.4) (30,33.2) (35,33.0) (40,32.9)};
      \legend{First summer, Second summer}
    \end{axis}
  \end{tikzpicture}
}

\posterbox[title=Sites]{name=sites, column=2, between=results and band}{
  Old town sites are the warmest; sites near parks the coolest.\par
  \vspace{.5em}
  \begin{tabular}{lcc}
    \toprule
    Type & Cover & Mean \\
    \midrule
    Old town & 12\,\% & 34.1\,°C \\
    Housing & 27\,\% & 33.2\,°C \\
    Parks & 41\,\% & 32.5\,°C \\
    \bottomrule
  \end{tabular}\par
  \vspace{.8em}
  \begin{tikzpicture}
    \fill[ink] (0,0) rectangle (7.5,1.4);
    \fill[accent] (7.5,0) rectangle (12.5,1.4);
    \fill[mist] (12.5,0) rectangle (15,1.4);
    \node[below, font=\fontsize{24}{28}\selectfont] at (3.75,0) {roofs 50\,\%};
    \node[below, font=\fontsize{24}{28}\selectfont] at (10,0) {trees 33\,\%};
    \node[above, font=\fontsize{24}{28}\selectfont] at (13.75,1.4) {water 17\,\%};
  \end{tikzpicture}
}

\posterbox[title=Cooling by type]{name=bars, column=3, between=results and band}{
  \centering
  \begin{tikzpicture}
    \begin{axis}[width=12cm, height=14cm, ybar, bar width=2.4cm, enlarge x limits=.25, ymin=0, ymax=2,
        symbolic x coords={Old, Housing, Parks}, xtick=data,
        nodes near coords, ytick={0,1,2}, ylabel={Cooling (°C)}]
      \addplot[fill=accent, draw=none] coordinates {(Old,0.3) (Housing,0.9) (Parks,1.6)};
    \end{axis}
  \end{tikzpicture}
}

\end{tcbposter}

\end{document}
)tex";

}  // namespace

const std::vector<BuiltinTemplate>& builtin_templates() {
  static const std::vector<BuiltinTemplate> table = {
      {"article-zh", "中文论文", "paper", "main.tex", "xelatex",
       {{"main.tex", kArticleZhMainTex},
        {"refs.bib", kArticleZhRefsBib}}},
      {"article-zh-tw", "繁體中文論文", "paper", "main.tex", "xelatex",
       {{"main.tex", kArticleZhTwMainTex},
        {"refs.bib", kArticleZhTwRefsBib}}},
      {"paper-en", "English Paper", "paper", "main.tex", "xelatex",
       {{"main.tex", kPaperEnMainTex},
        {"refs.bib", kPaperEnRefsBib}}},
      {"paper-ja", "日本語論文", "paper", "main.tex", "lualatex",
       {{"main.tex", kPaperJaMainTex},
        {"refs.bib", kPaperJaRefsBib}}},
      {"paper-ko", "한국어 논문", "paper", "main.tex", "xelatex",
       {{"main.tex", kPaperKoMainTex},
        {"refs.bib", kPaperKoRefsBib}}},
      {"thesis-zh", "中文学位论文", "thesis", "main.tex", "xelatex",
       {{"main.tex", kThesisZhMainTex},
        {"refs.bib", kThesisZhRefsBib},
        {"front/cover.tex", kThesisZhFrontCoverTex},
        {"front/abstract.tex", kThesisZhFrontAbstractTex},
        {"front/thanks.tex", kThesisZhFrontThanksTex},
        {"chapters/intro.tex", kThesisZhChaptersIntroTex},
        {"chapters/related.tex", kThesisZhChaptersRelatedTex},
        {"chapters/method.tex", kThesisZhChaptersMethodTex},
        {"chapters/experiment.tex", kThesisZhChaptersExperimentTex},
        {"chapters/conclusion.tex", kThesisZhChaptersConclusionTex}}},
      {"report-zh", "中文报告", "report", "main.tex", "xelatex",
       {{"main.tex", kReportZhMainTex}}},
      {"resume-zh", "中文简历", "resume", "main.tex", "xelatex",
       {{"main.tex", kResumeZhMainTex}}},
      {"resume-en", "English Resume", "resume", "main.tex", "xelatex",
       {{"main.tex", kResumeEnMainTex}}},
      {"slides-zh", "中文幻灯片", "slides", "main.tex", "xelatex",
       {{"main.tex", kSlidesZhMainTex}}},
      {"poster", "Academic Poster", "poster", "main.tex", "xelatex",
       {{"main.tex", kPosterMainTex}}},
  };
  return table;
}

}  // namespace quor
